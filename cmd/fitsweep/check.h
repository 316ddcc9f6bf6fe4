#ifndef FITSWEEP_CMD_FITSWEEP_CHECK_H_
#define FITSWEEP_CMD_FITSWEEP_CHECK_H_

// The dry check of a deployment: each dependency of a run is looked at the
// way a run uses it, without assessing, writing, publishing or declaring
// anything. No finding shows a password, the API key or the broker URL's
// password.

#include <cstdio>
#include <string>

#include "infrastructure/config.h"

namespace fitsweep {

// The outcome of one check.
struct CheckResult {
  bool ok = false;
  std::string name;     // "settings", "database", "broker", "chat", "cv.txt"
  std::string finding;  // one short line
};

// "ok   <name>  <finding>" or "FAIL <name>  <finding>", names aligned, with a
// line feed.
std::string FormatCheckLine(const CheckResult& result);

// Connects with `config`, counts the pending postings and selects, with no
// rows, every column a run reads from jobs and job_descriptions.
CheckResult CheckDatabase(const infrastructure::Config& config);

// Connects to `url` once and opens a channel, then asks with passive
// declarations, each on a fresh channel, which of the pipeline's exchanges
// and queues exist. Missing ones pass: the first run creates them.
CheckResult CheckBroker(const std::string& url);

// With reliable announcements, what the broker line adds: "N announcements
// waiting" (read from job_announcements in the database of `config`), "no
// announcements table yet", or why the count could not be read.
std::string AnnouncementBacklog(const infrastructure::Config& config);

// GETs the chat service's model listing with the run's key; passes when it
// answers 200 and lists the model, or lists nothing in the usual form.
CheckResult CheckChat(const infrastructure::ChatSettings& chat);

// Reads the CV at `path` as a run does; fails when it can't or it is empty.
CheckResult CheckCV(const std::string& path);

// Loads the settings as a run does, runs every check (the others still run
// when a FITSWEEP_* value is refused, on the remaining settings), writes a
// line per check to `out` as it ends, and returns the exit status: 0 when
// all passed, else 1.
int RunChecks(std::FILE* out);

}  // namespace fitsweep

#endif  // FITSWEEP_CMD_FITSWEEP_CHECK_H_
