// Sessions: statements that must land on one server session, and nowhere
// else once it has ended.
#include <mutex>
#include <string>

#include "infrastructure/db.h"
#include "infrastructure/pipeline.h"
#include "infrastructure/pool.h"
#include "infrastructure/statements.h"
#include "infrastructure/transaction.h"

namespace infrastructure {

common::Result<Session> DB::CurrentSession() {
  auto [slot, lock] = impl_->take();
  auto conn = impl_->acquire(*slot);
  if (!conn) return common::Fail(conn.error());
  return Session(slot, slot->session);
}

namespace {

std::unexpected<common::Error> sessionEnded() {
  return common::Fail(common::ErrorCode::kSessionEnded, std::string(kSessionEnded));
}

}  // namespace

common::Result<PgResult> Session::Exec(std::string_view sql,
                                       const std::vector<std::string>& params) {
  std::lock_guard<std::mutex> lock(slot_->mu);
  if (!slot_->holds(number_)) return sessionEnded();
  return execOn(*slot_, sql, params);
}

common::Status Session::InTransaction(const std::function<common::Status(Tx&)>& body) {
  std::lock_guard<std::mutex> lock(slot_->mu);
  if (!slot_->holds(number_)) return sessionEnded();
  Tx tx(slot_);
  return transactionOn(*slot_, tx, body);
}

common::Result<Answers> Session::ExecAll(const std::vector<Statement>& statements, Commit commit) {
  std::lock_guard<std::mutex> lock(slot_->mu);
  if (!slot_->holds(number_)) return sessionEnded();
  bool idle = false;
  auto results = pipelineOn(*slot_, statements, commit, &idle);
  // A connection stuck in pipeline mode can't take Exec's statements.
  if (!idle) slot_->close();
  return results;
}

bool Session::Alive() {
  // A statement on the connection holds it, so it is still this session's
  // as far as anyone can know, unless the handle has closed or replaced it
  // already: waiting for that statement would only tell the same.
  std::unique_lock<std::mutex> lock(slot_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return slot_->session == number_;
  return slot_->holds(number_);
}

}  // namespace infrastructure
