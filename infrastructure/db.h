#ifndef FITSWEEP_INFRASTRUCTURE_DB_H_
#define FITSWEEP_INFRASTRUCTURE_DB_H_

#include <memory>
#include <string>

#include "common/error.h"

namespace infrastructure {

// The database connection settings, taken from the environment unchanged.
struct Config {
  std::string Host;      // DB_HOST
  std::string Port;      // DB_PORT, as text
  std::string User;      // DB_USER
  std::string Password;  // DB_PASSWORD
  std::string DBName;    // DB_NAME
  std::string SSLMode;   // DB_SSLMODE
};

// The value of the environment variable `key` when it is set and not empty,
// otherwise `defaultValue`.
std::string getEnv(const std::string& key, const std::string& defaultValue);

// Builds the Config from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and
// DB_SSLMODE with their defaults ("localhost", "5432", "postgres", "",
// "linkedin_jobs", "disable"). Never fails.
Config LoadConfigFromEnv();

// The handle to the pipeline database, shared by both repositories for the
// whole run. It behaves as a pool of one connection.
class DB {
 public:
  struct Impl;  // the libpq connection and the settings to reopen it
  explicit DB(std::unique_ptr<Impl> impl);
  ~DB();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the handle for `config` and pings the database once, which makes the
// first connection. Errors: "failed to open database connection: <cause>",
// "failed to ping database: <cause>", where <cause> is the inner error's
// text; neither carries the password.
common::Result<std::shared_ptr<DB>> NewConnection(const Config& config);

// Checks the connection by sending the empty statement ";", opening a new
// connection first when there is none or the last one broke.
common::Status Ping(DB& db);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_DB_H_
