/*
 * Gathers log lines through a sink into a vector under a mutex and hands out copies.
 */
#include "testing/log_capture.h"

#include "common/log.h"

namespace fitsweep_testing {

LogCapture::LogCapture() {
  common::SetLogSink([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() { common::SetLogSink({}); }

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() {
  std::vector<std::string> out;
  for (std::string line : Lines()) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters; drop the newline too.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // A line of exactly 20 characters gives an empty message; a shorter one is kept whole, as
    // substr would throw.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

}  // namespace fitsweep_testing
