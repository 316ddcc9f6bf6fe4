// The database handle's pool: a call takes the first free slot, and a slot
// opens its connection at its first use and anew after it broke.
#include "infrastructure/pool.h"

#include <poll.h>

#include <algorithm>

#include "infrastructure/connect.h"

namespace infrastructure {
namespace {

// Whether the idle connection can take a statement. What the server sent
// while the connection sat idle is read first: a server that restarted or
// ended the session has sent its goodbye and closed the socket, which shows
// here instead of costing the next statement.
bool Usable(PGconn* conn) {
  for (int i = 0; i < 8 && PQstatus(conn) == CONNECTION_OK; ++i) {
    pollfd waiting{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
    if (poll(&waiting, 1, /*timeout=*/0) <= 0) break;
    if (PQconsumeInput(conn) == 0) return false;
  }
  return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

}  // namespace

DB::DB(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  const int count = std::max(impl_->config.connections, 1);
  for (int i = 0; i < count; ++i) impl_->slots.push_back(std::make_unique<PooledConnection>());
}
DB::~DB() = default;

std::pair<PooledConnection*, std::unique_lock<std::mutex>> DB::Impl::take() {
  for (const auto& slot : slots) {
    std::unique_lock<std::mutex> lock(slot->mu, std::try_to_lock);
    if (lock.owns_lock()) return {slot.get(), std::move(lock)};
  }
  PooledConnection* slot = slots[rotation++ % slots.size()].get();
  return {slot, std::unique_lock<std::mutex>(slot->mu)};
}

common::Result<PGconn*> DB::Impl::acquire(PooledConnection& slot) {
  if (slot.conn != nullptr && Usable(slot.conn.get())) return slot.conn.get();
  slot.close();
  auto fresh = Connect(config);
  if (!fresh) return common::Fail(fresh.error());
  slot.conn = std::move(*fresh);
  slot.session = ++opened;
  return slot.conn.get();
}

bool PooledConnection::holds(std::uint64_t number) {
  if (session != number || conn == nullptr) return false;
  if (Usable(conn.get())) return true;
  close();  // the next use opens another; the session has ended for good
  return false;
}

}  // namespace infrastructure
