#ifndef FITSWEEP_CMD_FITSWEEP_CHECK_H_
#define FITSWEEP_CMD_FITSWEEP_CHECK_H_

// The dry check of a deployment: each dependency of a run is looked at the
// way a run uses it, without assessing, writing or publishing anything. On
// the broker it makes the declarations every run makes, which change
// nothing that is already there. No finding shows a password, the API key
// or the broker URL's password.

#include <cstdio>
#include <string>
#include <vector>

#include "infrastructure/config.h"

namespace fitsweep {

// The outcome of one check.
struct CheckResult {
  bool ok = false;
  std::string name;     // "env files", "settings", "database", "broker", "chat", "cv.txt"
  std::string finding;  // one short line
};

// "ok   <name>  <finding>" or "FAIL <name>  <finding>", names aligned, with a
// line feed.
std::string FormatCheckLine(const CheckResult& result);

// Connects with `config`, counts the pending postings and selects, with no
// rows, every column a run reads from jobs and job_descriptions. A missing
// table or column is named with its table and points at the schema; the
// lines of the server's messages are joined with "; ".
CheckResult CheckDatabase(const infrastructure::Config& config);

// Connects to `url` once and opens a channel, then asks with passive
// declarations, each on a fresh channel, which of the pipeline's exchanges
// and queues exist. Then it declares and binds them all as every run does:
// that creates the missing ones, changes nothing of those that exist, and
// fails where a run would fail (an account without configure rights, an
// entity declared with other arguments).
CheckResult CheckBroker(const std::string& url);

// With reliable announcements, what the broker line adds: "N announcements
// waiting" (read from job_announcements in the database of `config`), "no
// announcements table yet", or why the count could not be read.
std::string AnnouncementBacklog(const infrastructure::Config& config);

// GETs the chat service's model listing with the run's key; passes when it
// answers 200 with a model list ("data" entries with an "id") that holds the
// model, or that is empty. A 200 with anything else fails: the base URL is
// then some other page.
CheckResult CheckChat(const infrastructure::ChatSettings& chat);

// Reads the CV at `path` as a run does; fails when it can't or it is empty.
// Either way the finding shows its absolute path.
CheckResult CheckCV(const std::string& path);

// Loads the settings as a run does, runs every check (the others still run
// when a FITSWEEP_* value is refused, with that setting at its default),
// writes a line per check to `out` as it ends (a "settings" line per refused
// value, and one when FITSWEEP_METRICS_FILE's folder can't be written to;
// the passing "settings" line says where each secret came from when one
// came from a file), and returns the exit status: 0 when all passed, else 1. Each of `skippedEnvFiles` (an env file that is there
// but was not loaded, and why) fails on an "env files" line first.
int RunChecks(std::FILE* out, const std::vector<std::string>& skippedEnvFiles);

}  // namespace fitsweep

#endif  // FITSWEEP_CMD_FITSWEEP_CHECK_H_
