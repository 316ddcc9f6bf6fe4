// Session::ExecAll's pipeline: the statements go out in one pipeline ended by
// one sync, and every result is read back up to it.
#include "infrastructure/pipeline.h"

#include <utility>

#include "infrastructure/pg_error.h"
#include "infrastructure/statements.h"

namespace infrastructure {
namespace {

// The next statement's whole result in a pipeline on `c`, or null when the
// connection broke. libpq 15 keeps the single-row mode of a streamed read
// (ExecEachRow) into the first statement of the next pipeline, whose rows
// then come one result each: they are gathered into one result.
PgResult nextStatementResult(PGconn* c) {
  PgResult result(PQgetResult(c));
  if (result != nullptr && PQresultStatus(result.get()) == PGRES_SINGLE_TUPLE) {
    result.reset(PQcopyResult(result.get(), PG_COPYRES_ATTRS | PG_COPYRES_TUPLES));
  }
  // Up to the null that ends the statement's results.
  while (PgResult more{PQgetResult(c)}) {
    if (PQresultStatus(more.get()) == PGRES_SINGLE_TUPLE && result != nullptr) {
      const int row = PQntuples(result.get());
      for (int f = 0; f < PQnfields(more.get()); ++f) {
        const bool null = PQgetisnull(more.get(), 0, f);
        PQsetvalue(result.get(), row, f, null ? nullptr : PQgetvalue(more.get(), 0, f),
                   null ? -1 : PQgetlength(more.get(), 0, f));
      }
    } else if (!Succeeded(more.get())) {
      result = std::move(more);  // an error part way through the rows wins
    }
  }
  return result;
}

// What one result read from a pipeline says: the statement's result, its
// error, or that it was not run.
common::Result<PgResult> answerOf(PGconn* c, PgResult result) {
  if (Succeeded(result.get())) return result;
  if (PQresultStatus(result.get()) == PGRES_PIPELINE_ABORTED) {
    return common::Fail("not run: an earlier statement failed");
  }
  return common::Fail(ResultError(result.get(), c));
}

}  // namespace

common::Result<Answers> pipelineOn(PooledConnection& slot, const std::vector<Statement>& statements,
                                   Commit commit, bool* idle) {
  *idle = false;
  PGconn* c = slot.conn.get();
  const auto wrapped = [&](std::size_t i) {
    return commit == Commit::kEach && i + 1 < statements.size();
  };
  const auto broken = [c] {
    return common::Fail(common::ErrorCode::kUnavailable, ConnErrorText(c));
  };
  const Statement begin{"BEGIN", {}}, end{"COMMIT", {}};
  std::vector<std::pair<const Statement*, std::string>> wire;  // each with its prepared name
  for (std::size_t i = 0; i < statements.size(); ++i) {
    for (const Statement* s :
         {wrapped(i) ? &begin : nullptr, &statements[i], wrapped(i) ? &end : nullptr}) {
      if (s == nullptr) continue;
      wire.emplace_back(s, preparedName(slot, s->sql, static_cast<int>(s->params.size())));
    }
  }
  if (PQenterPipelineMode(c) == 0) return broken();
  for (const auto& [statement, name] : wire) {
    if (common::Status sent = sendOn(slot, statement->sql, statement->params, name); !sent) {
      return common::Fail(sent.error());
    }
  }
  if (PQpipelineSync(c) == 0) return broken();

  Answers answers;
  answers.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    PgResult opened = wrapped(i) ? nextStatementResult(c) : nullptr;
    PgResult result = nextStatementResult(c);
    PgResult committed = wrapped(i) ? nextStatementResult(c) : nullptr;
    if (result == nullptr || (wrapped(i) && (opened == nullptr || committed == nullptr))) {
      return broken();
    }
    if (PlanChangedType(result.get())) slot.statements.erase(std::string(statements[i].sql));
    auto answer = answerOf(c, std::move(result));
    // A statement that ran is kept only if its COMMIT went through.
    if (answer && wrapped(i)) {
      if (auto kept = answerOf(c, std::move(committed)); !kept) answer = common::Fail(kept.error());
    }
    answers.push_back(std::move(answer));
  }
  if (PgResult sync(PQgetResult(c)); PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
    return broken();
  }
  if (PQexitPipelineMode(c) != 1) return broken();
  // A statement that failed between BEGIN and COMMIT left its transaction
  // open, aborted.
  if (PQtransactionStatus(c) != PQTRANS_IDLE) {
    if (PgResult rollback(PQexec(c, "ROLLBACK")); !Succeeded(rollback.get())) return broken();
  }
  *idle = true;
  return answers;
}

}  // namespace infrastructure
