// Sending statements on one connection of the pool: the prepared-statement
// cache, sending, and running one statement to its result.
#include "infrastructure/statements.h"

#include "infrastructure/pg_error.h"

namespace infrastructure {
namespace {

// The parameters as the C strings that libpq takes; they point into `params`.
std::vector<const char*> ParamValues(const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  return values;
}

}  // namespace

bool Succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

std::string preparedName(PooledConnection& slot, std::string_view sql, int paramCount) {
  auto [it, added] = slot.statements.try_emplace(std::string(sql));
  PooledConnection::Prepared& p = it->second;
  if (!p.name.empty() || ++p.uses < 2) return p.name;
  const std::string name = "fitsweep_" + std::to_string(++slot.named);
  PgResult prepared(
      PQprepare(slot.conn.get(), name.c_str(), it->first.c_str(), paramCount, nullptr));
  if (Succeeded(prepared.get())) p.name = name;
  return p.name;
}

bool PlanChangedType(const PGresult* result) {
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return code != nullptr && std::string_view(code) == "0A000";
}

common::Status sendOn(PooledConnection& slot, std::string_view sql,
                      const std::vector<std::string>& params, const std::string& name) {
  PGconn* c = slot.conn.get();
  const std::vector<const char*> values = ParamValues(params);
  const int count = static_cast<int>(values.size());
  const int sent =
      name.empty()
          ? PQsendQueryParams(c, std::string(sql).c_str(), count, /*paramTypes=*/nullptr,
                              values.data(), /*paramLengths=*/nullptr, /*paramFormats=*/nullptr,
                              /*resultFormat=*/0)
          : PQsendQueryPrepared(c, name.c_str(), count, values.data(), /*paramLengths=*/nullptr,
                                /*paramFormats=*/nullptr, /*resultFormat=*/0);
  if (sent == 0) return common::Fail(common::ErrorCode::kUnavailable, ConnErrorText(c));
  return {};
}

common::Result<PgResult> execOn(PooledConnection& slot, std::string_view sql,
                                const std::vector<std::string>& params) {
  PGconn* c = slot.conn.get();
  const std::string name = preparedName(slot, sql, static_cast<int>(params.size()));
  if (common::Status sent = sendOn(slot, sql, params, name); !sent) {
    return common::Fail(sent.error());
  }
  // The statement's last result, read up to the null that ends them.
  PgResult result;
  while (PgResult next{PQgetResult(c)}) result = std::move(next);
  if (!name.empty() && PlanChangedType(result.get())) {
    // Prepared again at its next use; outside a transaction it can run
    // unnamed at once.
    slot.statements.erase(std::string(sql));
    if (PQtransactionStatus(c) == PQTRANS_IDLE) return execOn(slot, sql, params);
  }
  if (!Succeeded(result.get())) return common::Fail(ResultError(result.get(), c));
  return result;
}

}  // namespace infrastructure
