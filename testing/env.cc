/*
 * Reads environment variables, and overrides one for the lifetime of an object.
 */
#include "testing/env.h"

#include <cstdlib>

namespace fitsweep_testing {

common::Result<std::string> RequiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return common::Fail(std::string(name) +
                        " is not set: run the tests through scripts/test, or eval "
                        "\"$(scripts/test-postgres start)\" and \"$(scripts/test-rabbitmq "
                        "start)\" first");
  }
  return value;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer from getenv. old_ stays empty only if
  // the variable was unset, so an empty value comes back as empty.
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace fitsweep_testing
