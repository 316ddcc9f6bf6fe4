#ifndef FITSWEEP_INFRASTRUCTURE_PG_H_
#define FITSWEEP_INFRASTRUCTURE_PG_H_

// Owning wrappers for libpq's handles, and the text of a statement's error.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace infrastructure {

struct PGconnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PGresultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};

// An owned libpq connection, closed when its owner goes.
using PgConn = std::unique_ptr<PGconn, PGconnDeleter>;

// An owned statement result, cleared when its owner goes.
using PgResult = std::unique_ptr<PGresult, PGresultDeleter>;

// The error of a failed statement: the server's severity, message and
// SQLSTATE when the server reported it, otherwise libpq's own message; of
// the SQLSTATE's kind (see SQLStateCode), or unavailable when there is none
// (the connection failed).
common::Error ResultError(const PGresult* result, const PGconn* conn);

// The kind of an error with `sqlstate`: a missing table, column, function or
// database is not found; a lost connection, a server shutting down, too
// many connections or a serialization failure or deadlock unavailable; a
// cancelled statement or a lock not obtained in time timed out; other syntax
// or access rule errors (class 42), data exceptions (22) and integrity
// violations (23) invalid; anything else unknown.
common::ErrorCode SQLStateCode(std::string_view sqlstate);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_PG_H_
