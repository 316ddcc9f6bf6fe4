/*
 * Turns the outcome of each check into one printed line and folds them all into a single exit
 * status. RunChecks loads the settings once, then hands the database, broker and chat checks their
 * parts of them. Each result goes through the same lambda, which formats and writes it; a failed
 * one doesn't stop the checks after it.
 */
#include "cmd/fitsweep/check.h"

#include <filesystem>

#include "common/file.h"
#include "common/quote.h"

namespace fitsweep {

std::string FormatCheckLine(const CheckResult& result) {
  std::string line = result.ok ? "ok   " : "FAIL ";
  line += result.name;
  // Pads the name to ten columns: "settings" (8) gets two spaces, "chat" (4) six. A name of ten or
  // more still gets one, which also keeps the unsigned subtraction from wrapping.
  line.append(result.name.size() < 10 ? 10 - result.name.size() : 1, ' ');
  line += result.finding;
  line += '\n';
  return line;
}

CheckResult CheckCV(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::absolute(path, ec);
  // When the absolute path can't be worked out, the path as given is both read and shown.
  const std::string shown = ec ? path : where.string();
  const std::string name(infrastructure::kCVFile);
  auto cv = common::ReadFile(shown);
  if (!cv) return {false, name, cv.error().message()};
  if (cv->empty()) return {false, name, shown + " is empty"};
  return {true, name, shown + ", " + std::to_string(cv->size()) + " bytes"};
}

int RunChecks(std::FILE* out, const std::vector<std::string>& skippedEnvFiles) {
  // A refused value leaves its setting at the default, and the checks go on.
  const infrastructure::LoadedSettings loaded = infrastructure::LoadEverySettingFromEnv();
  const infrastructure::Settings& settings = loaded.settings;
  bool allOk = true;
  auto report = [&](const CheckResult& result) {
    allOk = allOk && result.ok;
    const std::string line = FormatCheckLine(result);
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushed per line, so a finding is visible while a slower check still waits on the network.
    std::fflush(out);
  };
  for (const std::string& skipped : skippedEnvFiles) report({false, "env files", skipped});
  std::vector<std::string> refused;
  for (const common::Error& error : loaded.errors) refused.push_back(error.message());
  // A run writes its metrics at its end: a folder it can't write to is
  // found now rather than by a warning after every run.
  if (!settings.metricsFile.empty()) {
    if (auto s = common::CanReplaceFile(settings.metricsFile); !s) {
      refused.push_back("FITSWEEP_METRICS_FILE " + common::Quote(settings.metricsFile) +
                        ": can't be written: " + s.error().message());
    }
  }
  for (const std::string& why : refused) report({false, "settings", why});
  if (refused.empty()) {
    const std::string origins = infrastructure::SecretOriginsText(settings);
    report({true, "settings",
            "every FITSWEEP_* value is valid" + (origins.empty() ? "" : "; " + origins)});
  }
  report(CheckDatabase(settings.db));
  CheckResult broker = CheckBroker(settings.brokerURL);
  // Only the finding grows; `ok` stays as CheckBroker set it, so a backlog or an unreadable count
  // doesn't fail the check.
  if (settings.reliableAnnounce) broker.finding += "; " + AnnouncementBacklog(settings.db);
  report(broker);
  report(CheckChat(settings.chat));
  report(CheckCV(std::string(infrastructure::kCVFile)));
  return allOk ? 0 : 1;
}

}  // namespace fitsweep
