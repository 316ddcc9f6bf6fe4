#include "cmd/fitsweep/check.h"

#include <filesystem>

#include "common/file.h"

namespace fitsweep {

std::string FormatCheckLine(const CheckResult& result) {
  std::string line = result.ok ? "ok   " : "FAIL ";
  line += result.name;
  line.append(result.name.size() < 10 ? 10 - result.name.size() : 1, ' ');
  line += result.finding;
  line += '\n';
  return line;
}

CheckResult CheckCV(const std::string& path) {
  auto cv = common::ReadFile(path);
  const std::string name(infrastructure::kCVFile);
  if (!cv) return {false, name, cv.error().message()};
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::absolute(path, ec);
  const std::string shown = ec ? path : where.string();
  if (cv->empty()) return {false, name, shown + " is empty"};
  return {true, name, shown + ", " + std::to_string(cv->size()) + " bytes"};
}

int RunChecks(std::FILE* out) {
  auto loaded = infrastructure::LoadSettingsFromEnv();
  const infrastructure::Settings settings =
      loaded ? *loaded : infrastructure::LoadConnectionSettingsFromEnv();
  bool allOk = true;
  auto report = [&](const CheckResult& result) {
    allOk = allOk && result.ok;
    const std::string line = FormatCheckLine(result);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  };
  report(loaded ? CheckResult{true, "settings", "every FITSWEEP_* value is valid"}
                : CheckResult{false, "settings", loaded.error().message()});
  report(CheckDatabase(settings.db));
  report(CheckBroker(settings.brokerURL));
  report(CheckChat(settings.chat));
  report(CheckCV(std::string(infrastructure::kCVFile)));
  return allOk ? 0 : 1;
}

}  // namespace fitsweep
