// fitsweep: one pass over the pending job postings. Each is assessed against
// the CV in cv.txt by a language model, announced on the broker and marked
// analyzed or error in the database. Flags: --check, --report,
// --evaluate, --help, --version.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/fitsweep/check.h"
#include "cmd/fitsweep/metrics.h"
#include "cmd/fitsweep/usage.h"
#include "cmd/fitsweep/wiring.h"
#include "common/descriptors.h"
#include "common/exit.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/redact.h"
#include "cron/analyze-jobs.h"
#include "infrastructure/config.h"
#include "infrastructure/db.h"
#include "infrastructure/envfile.h"
#include "infrastructure/rabbitmq/url.h"
#include "internal/report/flags.h"
#include "internal/report/run.h"

namespace {

// The broker URL's password as written in the URL, and percent-decoded:
// a library may show either.
std::vector<std::string> brokerPasswords(const std::string& url) {
  std::vector<std::string> forms;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return forms;
  const std::string_view rest = std::string_view(url).substr(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.substr(0, at).find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) return forms;
  forms.emplace_back(authority.substr(colon + 1, at - colon - 1));
  if (auto uri = rabbitmq::ParseURI(url)) forms.push_back(uri->password);
  return forms;
}

// Loads the first of the two env files that loads, then tells the log (and
// whatever else lets outside text out) the run's secrets. Each file that is
// there but was not loaded adds why to `skipped`, when given; the log lines
// stay the same either way.
void loadEnvFiles(std::vector<std::string>* skipped = nullptr) {
  auto load = [&](const std::string& path) {
    std::string why;
    const bool loaded = infrastructure::LoadEnvFile(path, &why);
    if (skipped && !why.empty()) skipped->push_back(why);
    return loaded;
  };
  if (!load("../../.local.env")) {
    common::Log("No .local.env file found, trying .env");
    if (!load("../../.env")) common::Log("No .env file found, using system environment variables");
  }
  const infrastructure::Settings settings = infrastructure::LoadConnectionSettingsFromEnv();
  std::vector<std::string> secrets = brokerPasswords(settings.brokerURL);
  secrets.push_back(settings.chat.apiKey);
  secrets.push_back(settings.db.Password);
  common::SetSecrets(std::move(secrets));
}

// Writes `text` to `to`; common::ExitNow flushes it.
void print(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

// One pass; exits 0 when it completed, 1 on a fatal line.
[[noreturn]] void runPass() {
  const auto start = std::chrono::steady_clock::now();
  loadEnvFiles();

  // Every setting is read here, once; a value that fitsweep can't use stops
  // the run before anything connects.
  auto settings = infrastructure::LoadSettingsFromEnv();
  if (!settings) common::Fatal(settings.error().message());
  // Room for every chat connection in flight, each database connection and
  // a few files, made while this is the only thread (see
  // ReserveDescriptors).
  common::ReserveDescriptors(std::max(settings->concurrency, 1) + settings->db.connections + 64);

  // From here on, every way out leaves the run's metrics behind when asked
  // to; a fatal line before the pass began counts nothing.
  std::unique_ptr<cron::JobAnalyzer> analyzer;
  auto writeMetrics = [&](bool success) {
    fitsweep::RunOutcome run{
        .success = success,
        .end = std::chrono::system_clock::now(),
        .duration = std::chrono::steady_clock::now() - start,
        .stats = analyzer ? analyzer->stats() : cron::PassStats{},
    };
    if (auto s = fitsweep::WriteMetricsFile(settings->metricsFile, run); !s) {
      common::Log("Warning: Failed to write metrics file: " + s.error().message());
    }
  };
  const bool metrics = !settings->metricsFile.empty();
  if (metrics) common::SetBeforeFatal([&] { writeMetrics(false); });

  auto db = infrastructure::NewConnection(settings->db);
  if (!db) common::Fatal("Error connecting to db");
  if (!(*db)->Ping()) common::Fatal("Error pinging db");
  common::Log("Successfully connected to db");

  // The tables of assessments and announcements are ready before any
  // posting is touched.
  if (auto s = fitsweep::PrepareTables(*db, *settings); !s) common::Fatal(s.error().message());

  analyzer = fitsweep::NewJobAnalyzer(*db, *settings);
  if (auto s = analyzer->AnalyzeJobs(); !s) {
    common::Fatal("Error analyzing jobs: " + s.error().message());
  }

  common::Log("Job analysis completed successfully");
  if (metrics) writeMetrics(true);
  // Leave without destroying the analyzer or the database handle, and
  // without any exit-time cleanup: the broker connection's reader may still
  // be at work. Everything ends with the process, and the broker sees the
  // connection drop without a close, as on every other way out.
  common::ExitNow(0);
}

constexpr std::string_view kHelpHint = "\nRun 'fitsweep --help' for usage.\n";

// `fitsweep --report [flags]`: exits 0 with the report on standard output,
// 1 when it can't be made, 2 on a bad flag.
[[noreturn]] void runReport(const std::vector<std::string_view>& args) {
  auto options = report::ParseFlags(args);
  if (!options) {
    print(stderr, "fitsweep: " + options.error().message() + std::string(kHelpHint));
    common::ExitNow(2);
  }
  loadEnvFiles();
  common::ExitNow(report::Run(infrastructure::LoadConfigFromEnv(), *options, stdout, stderr));
}

// `fitsweep --evaluate LABELS|--agreement [flags]`: exits 0 with the
// evaluation on standard output, 1 when it can't be made, 2 on a bad flag
// or labels file (read before anything else, so that its line is the only
// one).
[[noreturn]] void runEvaluation(const std::vector<std::string_view>& args) {
  auto options = report::ParseEvaluateFlags(args);
  if (!options) {
    print(stderr, "fitsweep: " + options.error().message() + std::string(kHelpHint));
    common::ExitNow(2);
  }
  report::Labels labels;
  if (!options->agreement) {
    auto read = report::ReadLabels(options->labelsPath);
    if (!read) {
      print(stderr, "fitsweep: " + read.error().message() + "\n");
      common::ExitNow(2);
    }
    labels = std::move(*read);
  }
  loadEnvFiles();
  common::ExitNow(
      report::RunEvaluation(infrastructure::LoadConfigFromEnv(), *options, labels, stdout, stderr));
}

}  // namespace

// Every way out goes through common::ExitNow (or common::Fatal, which ends
// the same way): main never returns.
int main(int argc, char** argv) {
  // A log or report reader that went away (`fitsweep 2>&1 | head`) costs the
  // lines written after it left, never the pass: a write to it fails
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The workers and the HTTP loop's driver take turns with the same
  // postings, so memory freed on one thread is soon wanted on another:
  // glibc's default of up to eight heaps per core would keep each thread's
  // frees apart and grow the peak (about a quarter at 256 in flight).
  mallopt(M_ARENA_MAX, 2);
  if (argc == 1) runPass();

  // -h is --help's short form.
  const auto named = [](std::string_view arg) -> std::string_view {
    return arg == "-h" ? "--help" : arg;
  };
  const std::string_view flag = named(argv[1]);
  if (argc == 2 && flag == "--help") {
    print(stdout, fitsweep::UsageText());
    common::ExitNow(0);
  }
  if (argc == 2 && flag == "--version") {
    print(stdout, fitsweep::VersionText() + "\n");
    common::ExitNow(0);
  }
  if (argc == 2 && flag == "--check") {
    std::vector<std::string> skipped;
    loadEnvFiles(&skipped);
    common::ExitNow(fitsweep::RunChecks(stdout, skipped));
  }
  // Each of these stands alone; --report and --evaluate take only their own
  // flags after them.
  const auto isCommand = [&](std::string_view arg) {
    arg = named(arg);
    return arg == "--help" || arg == "--version" || arg == "--check" || arg == "--report" ||
           arg == "--evaluate";
  };
  const auto second = std::find_if(argv + 2, argv + argc, isCommand);
  if (isCommand(flag) && second != argv + argc) {
    print(stderr, "fitsweep: " + std::string(argv[1]) + " and " + *second +
                      " can't be combined: give one of them" + std::string(kHelpHint));
    common::ExitNow(2);
  }
  if (flag == "--report") runReport(std::vector<std::string_view>(argv + 2, argv + argc));
  if (flag == "--evaluate") runEvaluation(std::vector<std::string_view>(argv + 2, argv + argc));
  // After a known flag, the next argument is the unknown one.
  print(stderr, "fitsweep: unknown argument " + common::Quote(isCommand(flag) ? argv[2] : argv[1]) +
                    std::string(kHelpHint));
  common::ExitNow(2);
}
