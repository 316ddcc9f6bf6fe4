#ifndef FITSWEEP_INFRASTRUCTURE_TRANSACTION_H_
#define FITSWEEP_INFRASTRUCTURE_TRANSACTION_H_

// A transaction on one connection of the pool, for DB::InTransaction and
// Session::InTransaction. Inside the database handle only.

#include <functional>

#include "common/error.h"
#include "infrastructure/db.h"
#include "infrastructure/pool.h"

namespace infrastructure {

// Runs `body` with `tx` between BEGIN and COMMIT on `slot`'s connection,
// which `tx` holds and whose owner holds its mutex (see DB::InTransaction).
common::Status transactionOn(PooledConnection& slot, Tx& tx,
                             const std::function<common::Status(Tx&)>& body);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_TRANSACTION_H_
