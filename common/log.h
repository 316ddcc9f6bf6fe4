#ifndef FITSWEEP_COMMON_LOG_H_
#define FITSWEEP_COMMON_LOG_H_

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Formats one log line: local time as "YYYY/MM/DD HH:MM:SS", a blank, the
// message and a newline.
std::string FormatLogLine(std::time_t when, std::string_view message);

// `text` with its control characters written as escapes, so that text from
// outside can't end a log line or steer a terminal: \n, \r and \t, \xHH for
// the other ASCII controls and DEL, \u00HH for the C1 controls U+0080 to
// U+009F. Everything else is kept as it is.
std::string EscapeControls(std::string_view text);

// Writes one line to the process-wide logger (standard error by default).
// The message's secrets are replaced (see Redact) and its control characters
// escaped (see EscapeControls) first, so one call stays one line. Warnings are ordinary lines whose
// text begins "Warning: ". While a LogBlock is open on the calling thread, the line goes into that
// block instead.
void Log(std::string_view message);

// Gathers the lines that one thread logs for one unit of work, so that units
// done side by side never interleave their lines. Each line is stamped when
// it is logged. With `hold` false every line is written at once, as without
// a block; with `hold` true the lines wait and are written together, as one
// block, when the LogBlock goes. Blocks don't nest.
class LogBlock {
 public:
  // Opens the block on the calling thread; with `open` false it is opened
  // later, step by step, through UseLogBlock.
  explicit LogBlock(bool hold, bool open = true);
  ~LogBlock();
  LogBlock(const LogBlock&) = delete;
  LogBlock& operator=(const LogBlock&) = delete;

  // Used by Log for the lines of this thread's open block.
  void Add(std::string line);

  // Writes what the block holds and ends it: later lines of the thread go
  // out directly. The destructor closes an open block.
  void Close();

 private:
  bool hold_;
  std::vector<std::string> lines_;
};

// The block open on the calling thread, or null: work that goes on on
// another thread takes it along (see UseLogBlock).
LogBlock* CurrentLogBlock();

// Opens `block` on the calling thread for this object's life, and then puts
// back what was open before; with null, nothing is opened. Lets one unit of
// work whose steps run on several threads, one after another, log into one
// block. The block must outlive every step that uses it.
class UseLogBlock {
 public:
  explicit UseLogBlock(LogBlock* block);
  ~UseLogBlock();
  UseLogBlock(const UseLogBlock&) = delete;
  UseLogBlock& operator=(const UseLogBlock&) = delete;

 private:
  LogBlock* before_;
};

// Writes one line like Log (never into a block: whatever a block holds is
// written first), runs the hook set by SetBeforeFatal (once, even should the
// hook itself end in Fatal), then ends the process with exit status 1 at once
// through ExitNow.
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
