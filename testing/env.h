#ifndef FITSWEEP_TESTING_ENV_H_
#define FITSWEEP_TESTING_ENV_H_

// The process environment in tests: the variables that the server scripts
// export, and variables set for one test.

#include <optional>
#include <string>

#include "common/error.h"

namespace fitsweep_testing {

// The value of `name`, which one of scripts/test-postgres or
// scripts/test-rabbitmq exports. Fails, saying how to start the servers,
// when it is unset or empty.
common::Result<std::string> RequiredEnv(const char* name);

// Sets an environment variable while alive and restores its earlier value
// (or its absence) when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_ENV_H_
