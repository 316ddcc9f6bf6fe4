#include "cmd/fitsweep/usage.h"

#include "cmd/fitsweep/version.h"

namespace fitsweep {
namespace {

// To add a setting, add its row here and to the man page's SETTINGS section.
constexpr SettingDoc kSettings[] = {
    {"DB_HOST", "localhost", "PostgreSQL host; a value starting with / is a socket folder"},
    {"DB_PORT", "5432", "PostgreSQL port"},
    {"DB_USER", "postgres", "database role"},
    {"DB_PASSWORD", "", "its password; none is sent when empty"},
    {"DB_NAME", "linkedin_jobs", "database"},
    {"DB_SSLMODE", "disable", "disable, require, verify-ca or verify-full"},
    {"OPENROUTER_API_KEY", "", "bearer token sent with every chat request"},
    {"CV_AI_MODEL", "", "model identifier sent with every chat request"},
    {"OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1",
     "base URL of the OpenAI-style chat service (/chat/completions is added)"},
    {"RABBITMQ_URL", "amqp://localhost:5672/", "AMQP URL of the broker, amqp:// or amqps://"},
    {"FITSWEEP_CONCURRENCY", "1", "how many postings are assessed at the same time (1 to 256)"},
    {"FITSWEEP_METRICS_FILE", "",
     "file each run replaces with its metrics (Prometheus text format); none when empty"},
    {"FITSWEEP_MAX_RETRIES", "0",
     "times a chat request that failed in a way that may pass is sent again (0 to 10)"},
    {"FITSWEEP_MAX_RPM", "0", "most chat requests started per minute (1 to 100000); 0: no limit"},
    {"FITSWEEP_RESPONSE_FORMAT", "", "json_object or json_schema: ask for structured output"},
    {"FITSWEEP_ACCEPT_FENCED_JSON", "off", "accept a verdict wrapped in a code fence (boolean)"},
    {"FITSWEEP_LOG_USAGE", "off", "log tokens and cost per posting and in total (boolean)"},
    {"FITSWEEP_STORE_VERDICTS", "0",
     "1, true or yes: store every assessment in the table job_assessments"},
    {"FITSWEEP_RELIABLE_ANNOUNCE", "0",
     "1, true or yes: queue announcements in job_announcements, send them with confirms"},
};

constexpr std::string_view kBefore = R"(Usage: fitsweep [--check | --help | --version]
       fitsweep --report [--min-score N] [--since DURATION] [--all]
                         [--format text|csv|json|html]

Makes one pass over the pending job postings in PostgreSQL: asks a language
model whether the candidate whose CV is in ./cv.txt should apply to each,
logs the verdict, writes each posting's status back (1 analyzed, 2 error),
announces each assessed posting on RabbitMQ, and exits. Meant to be started
by cron or a systemd timer; the log goes to standard error.

Options:
  (none)      run one pass
  --check     check the settings, the database, the broker, the chat service
              and cv.txt, one line each on standard output; assesses, writes,
              publishes and declares nothing
  --report    print the latest stored assessment of each posting, best first,
              on standard output (FITSWEEP_STORE_VERDICTS stores them); only
              reads the database
      --min-score N       only postings scored N or more (default 0)
      --since DURATION    only assessments within 30m, 12h, 7d, ... (default all)
      --all               also do_not_apply and failed ones (default only apply)
      --format FORMAT     text (default), csv, json or html
  --help      print this text
  --version   print the version

Settings (environment variables, shown with their defaults; an empty value
counts as unset):
)";

constexpr std::string_view kAfter = R"(
Env files:
  Before reading any setting, fitsweep loads ../../.local.env relative to the
  working folder or, when that is missing or malformed, ../../.env. A variable
  already in the environment wins over the file.

Exit status:
  0  the pass completed (or every check passed, or the report was printed);
     --help, --version
  1  a fatal error, named by the last log line (or a check failed, or the
     report could not be made)
  2  an unknown argument, or a bad value of a --report flag

See fitsweep(1) for the log lines and troubleshooting.
)";

}  // namespace

std::span<const SettingDoc> Settings() { return kSettings; }

std::string UsageText() {
  std::string text(kBefore);
  for (const SettingDoc& s : kSettings) {
    text.append("  ").append(s.name).append("=").append(s.defaultValue).append("\n");
    text.append("      ").append(s.meaning).append("\n");
  }
  text.append(kAfter);
  return text;
}

std::string VersionText() {
  std::string text = "fitsweep " FITSWEEP_VERSION;
  if (std::string_view describe = FITSWEEP_GIT_DESCRIBE; !describe.empty()) {
    text.append(" (").append(describe).append(")");
  }
  return text;
}

}  // namespace fitsweep
