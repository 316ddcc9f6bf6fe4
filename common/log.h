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

// Writes one line like Log, then ends the process with exit status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

// Replaces where whole formatted lines go; an empty function restores
// standard error. Meant for tests that inspect the log.
void SetLogSink(std::function<void(const std::string& line)> sink);

}  // namespace common

#endif  // FITSWEEP_COMMON_LOG_H_
