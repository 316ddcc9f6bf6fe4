#ifndef FITSWEEP_INFRASTRUCTURE_STATEMENTS_H_
#define FITSWEEP_INFRASTRUCTURE_STATEMENTS_H_

// Sending statements on one connection of the pool, each prepared on it once
// it comes the second time. Inside the database handle only.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "infrastructure/pg.h"
#include "infrastructure/pool.h"

namespace infrastructure {

// Whether `result` is one of a statement that succeeded: with rows or not.
bool Succeeded(const PGresult* result);

// The name under which `sql` is prepared on `slot`'s connection, preparing
// it there when it comes the second time: a statement that a run sends once
// costs nothing more, one that it sends for every posting is parsed and
// planned by the server once. Empty: send it unnamed (its first time, or
// preparing it failed, which sending it unnamed then reports). Not in
// pipeline mode. The caller holds the slot's mutex.
std::string preparedName(PooledConnection& slot, std::string_view sql, int paramCount);

// Whether `result` is the server's refusal to run a prepared statement whose
// result columns changed type since it was prepared (the table was altered).
bool PlanChangedType(const PGresult* result);

// Sends `sql` with `params` on `slot`'s connection without waiting for its
// result: under `name` when it is prepared there (see preparedName),
// otherwise unnamed. Errors: the client's own.
common::Status sendOn(PooledConnection& slot, std::string_view sql,
                      const std::vector<std::string>& params, const std::string& name);

// Runs one statement on `slot`'s connection, whose owner holds its mutex.
common::Result<PgResult> execOn(PooledConnection& slot, std::string_view sql,
                                const std::vector<std::string>& params);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_STATEMENTS_H_
