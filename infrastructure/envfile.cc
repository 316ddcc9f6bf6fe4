#include "infrastructure/envfile.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/file.h"
#include "infrastructure/envparse.h"

namespace infrastructure {
namespace {

// setenv refuses an empty name or one with "=", and would cut a value at
// its first NUL byte; such pairs are left out.
bool EnvironmentTakes(const std::string& name, const std::string& value) {
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         value.find('\0') == std::string::npos;
}

}  // namespace

bool LoadEnvFile(const std::string& path, std::string* skipped) {
  const auto content = common::ReadFile(path);
  if (!content) {
    std::error_code ec;
    if (skipped && std::filesystem::exists(path, ec)) *skipped = content.error().message();
    return false;
  }
  const std::optional<EnvPairs> pairs = ParseEnv(*content);
  if (!pairs) {
    if (skipped) *skipped = path + " " + EnvFormatError(*content);
    return false;
  }
  for (const auto& [name, value] : *pairs) {
    if (!EnvironmentTakes(name, value)) continue;
    // Names in the map are distinct, so checking each one as it is set is
    // the same as checking against the environment from before the load.
    // A variable already set, even to "", keeps its value.
    setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return true;
}

}  // namespace infrastructure
