#include "infrastructure/envfile.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "infrastructure/envparse.h"

namespace infrastructure {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole file, or nullopt when it can't be opened or read (a directory
// opens but fails on the first read).
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::string content;
  char buffer[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    content.append(buffer, n);
  }
  if (std::ferror(file.get())) return std::nullopt;
  return content;
}

// setenv refuses an empty name or one with "=", and would cut a value at
// its first NUL byte; such pairs are left out.
bool EnvironmentTakes(const std::string& name, const std::string& value) {
  return !name.empty() &&
         name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         value.find('\0') == std::string::npos;
}

}  // namespace

bool LoadEnvFile(const std::string& path) {
  const std::optional<std::string> content = ReadWholeFile(path);
  if (!content) return false;
  const std::optional<EnvPairs> pairs = ParseEnv(*content);
  if (!pairs) return false;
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
