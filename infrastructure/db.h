#ifndef FITSWEEP_INFRASTRUCTURE_DB_H_
#define FITSWEEP_INFRASTRUCTURE_DB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "infrastructure/config.h"
#include "infrastructure/pg.h"

namespace infrastructure {

// Called with each row of a streamed statement: `row` holds that one row (row
// 0), in text form. An error stops the walk and becomes the statement's.
using RowVisitor = std::function<common::Status(const PGresult* row)>;

struct PooledConnection;

// The connection inside a transaction that DB::InTransaction opened. Valid
// only while the function that received it runs.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Runs `sql` like DB::Exec, inside the transaction. An error here leaves
  // the transaction aborted: the function should return it.
  common::Result<PgResult> Exec(std::string_view sql, const std::vector<std::string>& params);

 private:
  friend class DB;
  friend class Session;
  explicit Tx(PooledConnection* slot) : slot_(slot) {}
  PooledConnection* slot_;  // the connection the transaction holds
};

class DB;

// One statement and its numbered parameters, for Session::ExecAll.
struct Statement {
  std::string_view sql;
  std::vector<std::string> params;
};

// The error text of a Session's statement once the session has ended
// (common::ErrorCode::kSessionEnded): nothing was sent.
inline constexpr std::string_view kSessionEnded = "the database session has ended";

// What each statement of Session::ExecAll came to: its result, or its error.
using Answers = std::vector<common::Result<PgResult>>;

// How the statements of one Session::ExecAll are committed.
enum class Commit {
  // In one implicit transaction, each statement with its own snapshot: a
  // statement's error undoes the transaction's writes.
  kTogether,
  // Each in a transaction of its own, committed before the next one runs:
  // a statement's error undoes only its own writes.
  kEach,
};

// One server session: one of the handle's connections, as it was when the
// session was taken. Statements whose meaning depends on the session, such
// as taking and releasing a session-level lock, go through it, so they never
// land on another connection, nor on a later one in its place. Valid while
// its handle lives; cheap to copy.
class Session {
 public:
  // Runs `sql` like DB::Exec, but only on this session: once it has ended
  // (its connection broke, or the handle opened another), nothing is sent
  // and no new connection is opened. Errors: "the database session has
  // ended", or the client's or the server's own, unwrapped.
  common::Result<PgResult> Exec(std::string_view sql, const std::vector<std::string>& params);

  // Runs `statements` in order on this session like Exec, all sent at once
  // (libpq's pipeline mode) so that they cost one round trip, and returns
  // what each came to (a result, or an error as Exec's), in order. `commit`
  // tells how their writes are committed; either way a later statement sees
  // what was committed before an earlier one returned, and the statements
  // after a failed one fail with "not run: an earlier statement failed".
  // Errors of the call
  // itself: "the database session has ended", or the client's own; a
  // connection that can't be brought back to idle is then closed, which ends
  // the session.
  common::Result<Answers> ExecAll(const std::vector<Statement>& statements,
                                  Commit commit = Commit::kTogether);

  // Runs `body` between BEGIN and COMMIT like DB::InTransaction, but only on
  // this session: once it has ended, nothing is sent and no new connection
  // is opened. Errors: as DB::InTransaction's, or "the database session has
  // ended".
  common::Status InTransaction(const std::function<common::Status(Tx&)>& body);

  // Whether the session is still the handle's connection and can take a
  // statement. Once false, it stays false.
  bool Alive();

 private:
  friend class DB;
  Session(PooledConnection* slot, std::uint64_t number) : slot_(slot), number_(number) {}
  PooledConnection* slot_;  // where the handle keeps its connection
  std::uint64_t number_;    // which of the connections opened there it is
};

// The handle to the pipeline database, shared by both repositories for the
// whole run: a pool of at most Config::connections connections. Each call
// holds one connection for its whole statement (or transaction): the first
// free one, so that another connection opens only when every open one is
// busy at once; when all are busy, the call waits. A connection opens at its
// first use and opens anew on the next use after it broke. With one
// connection, calls from several threads are serialised.
class DB {
 public:
  explicit DB(Config config);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Checks the connection by sending the empty statement ";".
  common::Status Ping();

  // Runs `sql` once with `params` as its numbered parameters ($1, $2, ...),
  // all sent as text apart from the statement, and returns the whole result
  // with every value in text form. No transaction; the only time limit is
  // the config's statementTimeout (a statement or lock wait that runs out
  // fails with the server's error). Errors: the client's or the server's
  // own, unwrapped.
  common::Result<PgResult> Exec(std::string_view sql, const std::vector<std::string>& params);

  // The session of one of the handle's connections (the one that a call
  // would take now), opening a new connection first when there is none or
  // the last one broke. Errors: the client's or the server's own, unwrapped.
  common::Result<Session> CurrentSession();

  // Runs `sql` like Exec, but hands the rows to `visit` one at a time as they
  // arrive instead of gathering the whole result first, so a large result
  // never sits in memory twice. Stops at the first error: the visitor's,
  // unchanged, or the client's or server's, including one that ends the rows
  // part way (the rows before it have been visited). The connection is left
  // ready for the next statement either way.
  common::Status ExecEachRow(std::string_view sql, const std::vector<std::string>& params,
                             const RowVisitor& visit);

  // Runs `body` between BEGIN and COMMIT, holding the connection for the
  // whole transaction, so that no other call's statement lands inside it.
  // Either every statement of `body` is kept or none: when `body` returns an
  // error the transaction is rolled back and that error returned unchanged;
  // when BEGIN or COMMIT fails, or the server rolled back at COMMIT, the
  // client's or server's error is returned.
  common::Status InTransaction(const std::function<common::Status(Tx&)>& body);

 private:
  friend class Session;
  struct Impl;  // the libpq connection and the settings to reopen it
  std::unique_ptr<Impl> impl_;
};

// Opens the handle for `config` and pings the database once, which makes the
// first connection. Every connection it opens has a time limit (see
// Config::connectTimeout) and TCP keepalives (idle 30 s, interval 10 s, 3
// probes). Errors: "failed to open database connection: <cause>",
// "failed to ping database: <cause>", where <cause> is the inner error's
// text; neither carries the password.
common::Result<std::shared_ptr<DB>> NewConnection(const Config& config);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_DB_H_
