#ifndef FITSWEEP_COMMON_LOG_H_
#define FITSWEEP_COMMON_LOG_H_

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace common {

// Formats one log line: local time as "YYYY/MM/DD HH:MM:SS", a blank, the
// message and a newline.
std::string FormatLogLine(std::time_t when, std::string_view message);

// Writes one line to the process-wide logger (standard error by default).
// Warnings are ordinary lines whose text begins "Warning: ".
void Log(std::string_view message);

// Writes one line like Log, runs the hook set by SetBeforeFatal (once, even
// should the hook itself end in Fatal), then ends the process with exit
// status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

// Sets what Fatal runs between its line and the end of the process, e.g.
// writing the run's last words to a file; an empty function clears it. The
// hook may log. Set it from the main thread before work starts.
void SetBeforeFatal(std::function<void()> hook);

// Replaces where whole formatted lines go; an empty function restores
// standard error. Meant for tests that inspect the log.
void SetLogSink(std::function<void(const std::string& line)> sink);

}  // namespace common

#endif  // FITSWEEP_COMMON_LOG_H_
