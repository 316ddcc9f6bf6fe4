/*
 * Turns a message into one stamped line and hands it to the calling thread's open block or,
 * without one, to the sink or standard error. The open block is a thread-local pointer, while the
 * output itself goes through writeLines under one process-wide mutex. A block passes its lines
 * straight on or keeps them until Close. Fatal empties the block first, then logs, runs the hook
 * and exits.
 */
#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/exit.h"
#include "common/redact.h"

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
  // The lock is held while the sink runs, and the mutex isn't recursive: a sink must not call
  // SetLogSink, nor log in a way that gets back here.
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
  // 19 characters of stamp and a blank make the 20; the 1 is for the newline.
  line.reserve(20 + message.size() + 1);
  line.append(stamp).append(" ").append(message).append("\n");
  return line;
}

std::string EscapeControls(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 0xf]);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto next = static_cast<unsigned char>(text[++i]);
      out.append("\\u00").append(1, kHex[next >> 4]).append(1, kHex[next & 0xf]);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Log(std::string_view message) {
  // Redact has to see the raw message: once escaped, a secret with a control character in it would
  // no longer match.
  std::string line = FormatLogLine(std::time(nullptr), EscapeControls(Redact(message)));
  if (openBlock != nullptr) {
    openBlock->Add(std::move(line));
    return;
  }
  writeLines({std::move(line)});
}

LogBlock::LogBlock(bool hold, bool open) : hold_(hold) {
  if (open) openBlock = this;
}

LogBlock::~LogBlock() { Close(); }

void LogBlock::Close() {
  // Another block may be the open one here, or none, and that state is left alone. Clearing the
  // lines below lets the destructor call Close again without writing them twice.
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

LogBlock* CurrentLogBlock() { return openBlock; }

UseLogBlock::UseLogBlock(LogBlock* block) : before_(openBlock) {
  if (block != nullptr) openBlock = block;
}

UseLogBlock::~UseLogBlock() { openBlock = before_; }

void Fatal(std::string_view message) {
  // Close also resets openBlock, so the line below goes straight out instead of waiting in a held
  // block.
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
