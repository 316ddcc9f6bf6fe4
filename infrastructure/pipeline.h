#ifndef FITSWEEP_INFRASTRUCTURE_PIPELINE_H_
#define FITSWEEP_INFRASTRUCTURE_PIPELINE_H_

// Session::ExecAll's pipeline: several statements sent at once on one
// connection of the pool. Inside the database handle only.

#include <vector>

#include "common/error.h"
#include "infrastructure/db.h"
#include "infrastructure/pool.h"

namespace infrastructure {

// Runs `statements` on `c` in one pipeline ended by one sync, and reads every
// result up to it, so that the connection is idle again when it can be. With
// Commit::kEach each statement but the last goes between BEGIN and COMMIT of
// its own, so that it is committed before the next one runs while the whole
// pipeline still costs one round trip (a sync after each would make the
// server answer, and the client wait, once for each); only a failed one
// costs another, to roll its transaction back. Sets *idle to whether
// the connection left pipeline mode idle. The caller holds the connection's
// mutex.
common::Result<Answers> pipelineOn(PooledConnection& slot, const std::vector<Statement>& statements,
                                   Commit commit, bool* idle);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_PIPELINE_H_
