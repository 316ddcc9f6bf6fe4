#ifndef FITSWEEP_INFRASTRUCTURE_PG_ERROR_H_
#define FITSWEEP_INFRASTRUCTURE_PG_ERROR_H_

// The text of libpq's own errors, inside the database handle. A statement's
// error and its kind are declared in infrastructure/pg.h.

#include <string>

#include "infrastructure/pg.h"

namespace infrastructure {

// libpq's message about `conn` (why connecting or sending failed) on one
// line; a null `conn` is the client running out of memory.
std::string ConnErrorText(const PGconn* conn);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_PG_ERROR_H_
