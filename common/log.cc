#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/exit.h"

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

std::function<void()>& beforeFatal() {
  static std::function<void()> hook;
  return hook;
}

// The block open on this thread, if any.
thread_local LogBlock* openBlock = nullptr;

// Writes whole formatted lines in one go, so that no other line falls
// between them.
void writeLines(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(logMutex());
  if (logSink()) {
    for (const std::string& line : lines) logSink()(line);
    return;
  }
  std::string text;
  for (const std::string& line : lines) text += line;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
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
  if (openBlock != nullptr) {
    openBlock->Add(std::move(line));
    return;
  }
  writeLines({std::move(line)});
}

LogBlock::LogBlock(bool hold) : hold_(hold) { openBlock = this; }

LogBlock::~LogBlock() { Close(); }

void LogBlock::Close() {
  if (openBlock == this) openBlock = nullptr;
  if (!lines_.empty()) writeLines(lines_);
  lines_.clear();
}

void LogBlock::Add(std::string line) {
  if (!hold_) {
    writeLines({std::move(line)});
    return;
  }
  lines_.push_back(std::move(line));
}

void Fatal(std::string_view message) {
  if (openBlock != nullptr) openBlock->Close();
  Log(message);
  // Taken out before it runs, so a Fatal inside the hook ends at once.
  if (std::function<void()> hook = std::exchange(beforeFatal(), nullptr)) hook();
  ExitNow(1);
}

void SetBeforeFatal(std::function<void()> hook) { beforeFatal() = std::move(hook); }

void SetLogSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace common
