#include <cstdlib>

#include "infrastructure/db.h"

namespace infrastructure {

std::string getEnv(const std::string& key, const std::string& defaultValue) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

Config LoadConfigFromEnv() {
  return Config{
      .Host = getEnv("DB_HOST", "localhost"),
      .Port = getEnv("DB_PORT", "5432"),
      .User = getEnv("DB_USER", "postgres"),
      .Password = getEnv("DB_PASSWORD", ""),
      .DBName = getEnv("DB_NAME", "linkedin_jobs"),
      .SSLMode = getEnv("DB_SSLMODE", "disable"),
  };
}

}  // namespace infrastructure
