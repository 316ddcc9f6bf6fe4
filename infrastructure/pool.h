#ifndef FITSWEEP_INFRASTRUCTURE_POOL_H_
#define FITSWEEP_INFRASTRUCTURE_POOL_H_

// The database handle's pool: its connections, each in a slot of its own,
// and how a call takes one. Inside the handle only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "infrastructure/config.h"
#include "infrastructure/db.h"
#include "infrastructure/pg.h"

namespace infrastructure {

// One connection of the handle's pool.
struct PooledConnection {
  std::mutex mu;  // guards the rest; held for a whole statement
  PgConn conn;    // null until the first use, or after a failed reconnect
  // The number of conn while it is open, unique in the handle; 0: none. Also
  // read without mu, by Session::Alive.
  std::atomic<std::uint64_t> session{0};
  // The statements sent on conn, by text: how often, and the name each was
  // prepared under once it came again.
  struct Prepared {
    int uses = 0;
    std::string name;
  };
  std::unordered_map<std::string, Prepared> statements;
  int named = 0;  // statements prepared on conn, for the next name

  // Whether the connection numbered `number` is still this slot's open one
  // and can take a statement; one that can't is closed. The caller holds mu.
  bool holds(std::uint64_t number);

  // Closes the connection, if any; the next use opens another.
  void close() {
    session = 0;
    conn.reset();
    statements.clear();
    named = 0;
  }
};

struct DB::Impl {
  Config config;
  std::vector<std::unique_ptr<PooledConnection>>
      slots;                             // at least one; fixed for the handle's life
  std::atomic<std::uint64_t> opened{0};  // connections opened so far
  std::atomic<std::size_t> rotation{0};  // which busy slot the next waiter waits for

  // Locks a slot for one call: the first free one, so that a connection
  // beyond the first opens only when every open one is busy at once; when
  // all are busy, waits for one of them, in turn.
  std::pair<PooledConnection*, std::unique_lock<std::mutex>> take();

  // The slot's connection, opening a new one when there is none or the last
  // one broke. The caller holds the slot's mu.
  common::Result<PGconn*> acquire(PooledConnection& slot);
};

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_POOL_H_
