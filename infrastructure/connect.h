#ifndef FITSWEEP_INFRASTRUCTURE_CONNECT_H_
#define FITSWEEP_INFRASTRUCTURE_CONNECT_H_

// Opening one connection of the database handle with its settings.

#include "common/error.h"
#include "infrastructure/config.h"
#include "infrastructure/pg.h"

namespace infrastructure {

// Opens one connection with the configured settings.
//
// The values travel in libpq's keyword/value arrays, so each reaches the
// client exactly as configured; an empty password is left out. A keyword
// that is given never yields to libpq's PG* environment variables or to a
// service file. The leading dbname entry is a fixed connection string that
// libpq expands (only the first dbname is expanded): it pins hostaddr to
// empty, so PGHOSTADDR can't send the connection to another address than
// `host`. Settings the handle doesn't pass (sslrootcert, application_name,
// passfile, a password when none is configured, connect_timeout when
// PGCONNECT_TIMEOUT is set, ...) keep libpq's defaults, environment
// variables included. Errors: "unsupported sslmode ..." (invalid), libpq's
// own message on one line (unavailable), or the server's when putting the
// date style right fails.
common::Result<PgConn> Connect(const Config& config);

// Fails when a connection setting (host, port, user, password, dbname,
// sslmode) holds a NUL byte, which libpq could not be handed: "the <name>
// setting holds a NUL byte", of kind invalid.
common::Status CheckSettings(const Config& config);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_CONNECT_H_
