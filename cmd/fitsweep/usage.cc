/*
 * Builds the texts for --help and --version. The help is a fixed opening, an entry for each row of
 * infrastructure::SettingsTable() and a fixed closing, joined in that order on every call. Setting
 * names, defaults and meanings therefore follow the table, while the flags, secrets and exit
 * statuses are written by hand and have to be changed together with the behaviour they describe.
 */
#include "cmd/fitsweep/usage.h"

#include "cmd/fitsweep/version.h"
#include "infrastructure/config.h"

namespace fitsweep {
namespace {

// The text starts right after the opening parenthesis, so the output has no blank first line. It
// must end with a line feed: the first setting is appended directly to it, and the usage test
// looks for each setting at the start of a line.
constexpr std::string_view kBefore = R"(Usage: fitsweep [--check | -h | --help | --version]
       fitsweep --report [--min-score N] [--since DURATION] [--all]
                         [--model NAME] [--format text|csv|json|html]
       fitsweep --evaluate LABELS|--agreement [--since DURATION]
                           [--model NAME] [--format text|csv|json|html]

Makes one pass over the pending job postings in PostgreSQL: asks a language
model whether the candidate whose CV is in ./cv.txt should apply to each,
logs the verdict, writes each posting's status back (1 analyzed, 2 error),
announces each assessed posting on RabbitMQ, and exits. Meant to be started
by cron or a systemd timer; the log goes to standard error.

Options:
  (none)      run one pass
  --check     check the env files, the settings, the database, the broker,
              the chat service and cv.txt, one line each on standard output;
              assesses, writes and publishes nothing, and declares on the
              broker only what every run declares
  --report    print the latest stored assessment of each posting, best first,
              on standard output (FITSWEEP_STORE_VERDICTS stores them); only
              reads the database
      --min-score N       only postings scored N or more (default 0)
      --since DURATION    only assessments within 30m, 12h, 7d, ... (default all)
      --all               also do_not_apply and failed ones (default only apply)
      --model NAME        only that model's assessments (default any model)
      --format FORMAT     text (default), csv, json or html
  --evaluate LABELS
              measure each model's latest stored verdicts against your own
              labels (CSV with job_id and label columns: apply, do_not_apply
              or blank); takes --since, --model and --format
  --evaluate --agreement
              compare each pair of models on the postings both assessed
  -h, --help  print this text
  --version   print the version

Settings (environment variables, shown with their defaults; an empty value
counts as unset):
)";

// The line feed right after the opening parenthesis makes the blank line between the last setting
// and this part.
constexpr std::string_view kAfter = R"(
Env files:
  Before reading any setting, fitsweep loads ../../.local.env relative to the
  working folder or, when that is missing or malformed, ../../.env. A variable
  already in the environment wins over the file.

Secrets:
  DB_PASSWORD, OPENROUTER_API_KEY and RABBITMQ_URL may each come from a file
  instead of the environment: NAME_FILE names it, or $CREDENTIALS_DIRECTORY
  holds it under the setting's name in lower case (systemd's LoadCredential=).
  The file's content, less one trailing line feed, is the value. A secret
  given in two places, or a file that can't be read or is empty, stops the
  command with exit status 1.

Exit status:
  0  the pass completed (or every check passed, or the report was printed);
     --help, --version
  1  a fatal error, named by the last log line (or a check failed, or the
     report could not be made)
  2  an unknown argument, flags that can't be combined, a bad value of a
     --report or --evaluate flag, or a bad labels file

See fitsweep(1) for the log lines and troubleshooting.
)";

}  // namespace

std::string UsageText() {
  std::string text(kBefore);
  for (const infrastructure::Setting& s : infrastructure::SettingsTable()) {
    // A default of 5 for a setting NAME prints as "  NAME=5"; an empty default leaves nothing
    // after the equals sign.
    text.append("  ").append(s.name).append("=").append(s.defaultValue).append("\n");
    text.append("      ").append(infrastructure::SettingMeaning(s)).append("\n");
    // Secrets get two more lines naming their other sources. For DB_PASSWORD the first of them
    // offers DB_PASSWORD_FILE=<path>, and the second names the systemd credential.
    if (s.secret) {
      text.append("      or from a file: ").append(s.name).append("_FILE=<path>, or the\n");
      text.append("      systemd credential ")
          .append(infrastructure::CredentialName(s.name))
          .append("\n");
    }
  }
  text.append(kAfter);
  return text;
}

std::string VersionText() {
  // The two literals are joined at compile time, so FITSWEEP_VERSION has to be defined as a string
  // literal.
  std::string text = "fitsweep " FITSWEEP_VERSION;
  // An empty description adds nothing, so no bare "()" is printed. As an example, version 1.2
  // described as v1.2-3 would give "fitsweep 1.2 (v1.2-3)".
  if (std::string_view describe = FITSWEEP_GIT_DESCRIBE; !describe.empty()) {
    text.append(" (").append(describe).append(")");
  }
  return text;
}

}  // namespace fitsweep
