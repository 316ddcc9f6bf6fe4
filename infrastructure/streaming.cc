// Streaming: a statement's rows handed over one at a time as they arrive.
#include "infrastructure/db.h"
#include "infrastructure/pool.h"
#include "infrastructure/statements.h"

namespace infrastructure {

common::Status DB::ExecEachRow(std::string_view sql, const std::vector<std::string>& params,
                               const RowVisitor& visit) {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());

  // Sent once a run, so never prepared.
  if (common::Status sent = sendOn(*slot, sql, params, /*name=*/""); !sent) return sent;
  PQsetSingleRowMode(*conn);

  // Every result is read to the end, even after an error, so that the
  // connection is idle again for the next statement; the first error wins.
  common::Status status;
  while (PgResult result{PQgetResult(*conn)}) {
    if (!status) continue;
    if (PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) {
      status = visit(result.get());
    } else if (!Succeeded(result.get())) {
      status = common::Fail(ResultError(result.get(), *conn));
    }
  }
  return status;
}

}  // namespace infrastructure
