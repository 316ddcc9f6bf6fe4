#ifndef FITSWEEP_INFRASTRUCTURE_PG_H_
#define FITSWEEP_INFRASTRUCTURE_PG_H_

// Owning wrappers for libpq's handles, and the text of a statement's error.

#include <libpq-fe.h>

#include <memory>
#include <string>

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

// The text of a failed statement's error: the server's severity, message and
// SQLSTATE when the server reported it, otherwise libpq's own message.
std::string ResultErrorText(const PGresult* result, const PGconn* conn);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_PG_H_
