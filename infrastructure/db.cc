// The database handle over libpq: opening it, and its calls of one
// statement. The pool, sessions, transactions, pipelines and streaming each
// have a file of their own.
#include "infrastructure/db.h"

#include "infrastructure/connect.h"
#include "infrastructure/pool.h"
#include "infrastructure/statements.h"

namespace infrastructure {

common::Result<std::shared_ptr<DB>> NewConnection(const Config& config) {
  if (common::Status s = CheckSettings(config); !s) {
    return common::Fail(common::Error::Wrap("failed to open database connection", s.error()));
  }
  auto db = std::make_shared<DB>(config);
  if (common::Status s = db->Ping(); !s) {
    return common::Fail(common::Error::Wrap("failed to ping database", s.error()));
  }
  return db;
}

common::Status DB::Ping() {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());
  PgResult result(PQexec(*conn, ";"));
  if (PQresultStatus(result.get()) != PGRES_EMPTY_QUERY) {
    return common::Fail(ResultError(result.get(), *conn));
  }
  return {};
}

common::Result<PgResult> DB::Exec(std::string_view sql, const std::vector<std::string>& params) {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());
  return execOn(*slot, sql, params);
}

}  // namespace infrastructure
