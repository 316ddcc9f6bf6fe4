#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace common {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& logSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

std::string FormatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line;
  line.reserve(20 + message.size() + 1);
  line.append(stamp).append(" ").append(message).append("\n");
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLogLine(std::time(nullptr), message);
  std::lock_guard<std::mutex> lock(logMutex());
  if (logSink()) {
    logSink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

void SetLogSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace common
