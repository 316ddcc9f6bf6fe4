#ifndef FITSWEEP_INFRASTRUCTURE_PG_H_
#define FITSWEEP_INFRASTRUCTURE_PG_H_

// The libpq level of the database handle: owning wrappers for libpq's handles
// and the statement call that the repositories build on.

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "infrastructure/db.h"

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

// Runs `sql` once on `db`'s connection with `params` as its numbered
// parameters ($1, $2, ...), all sent as text apart from the statement, and
// returns the whole result with every value in text form. Opens a new
// connection first when there is none or the last one broke. No time limit
// and no transaction. Errors: the client's or the server's own, unwrapped.
common::Result<PgResult> Exec(DB& db, std::string_view sql, const std::vector<std::string>& params);

// Called with each row of a streamed statement: `row` holds that one row (row
// 0), in text form. An error stops the walk and becomes the statement's.
using RowVisitor = std::function<common::Status(const PGresult* row)>;

// Runs `sql` like Exec, but hands the rows to `visit` one at a time as they
// arrive instead of gathering the whole result first, so a large result never
// sits in memory twice. Stops at the first error: the visitor's, unchanged,
// or the client's or server's, including one that ends the rows part way
// (the rows before it have been visited). The connection is left ready for
// the next statement either way.
common::Status ExecEachRow(DB& db, std::string_view sql, const std::vector<std::string>& params,
                           const RowVisitor& visit);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_PG_H_
