// Transactions: the statements of a function between BEGIN and COMMIT on
// the one connection that the transaction holds.
#include "infrastructure/transaction.h"

#include <string_view>

#include "infrastructure/statements.h"

namespace infrastructure {

common::Result<PgResult> Tx::Exec(std::string_view sql, const std::vector<std::string>& params) {
  return execOn(*slot_, sql, params);
}

common::Status DB::InTransaction(const std::function<common::Status(Tx&)>& body) {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());
  Tx tx(slot);
  return transactionOn(*slot, tx, body);
}

common::Status transactionOn(PooledConnection& slot, Tx& tx,
                             const std::function<common::Status(Tx&)>& body) {
  if (auto begin = execOn(slot, "BEGIN", {}); !begin) return common::Fail(begin.error());

  if (common::Status s = body(tx); !s) {
    // A connection that broke has no transaction left to roll back; the
    // next use opens a new one.
    (void)execOn(slot, "ROLLBACK", {});
    return s;
  }
  auto commit = execOn(slot, "COMMIT", {});
  if (!commit) return common::Fail(commit.error());
  // COMMIT of a transaction that a failed statement aborted succeeds as a
  // ROLLBACK: nothing was kept.
  if (std::string_view(PQcmdStatus(commit->get())) != "COMMIT") {
    return common::Fail("the transaction was rolled back");
  }
  return {};
}

}  // namespace infrastructure
