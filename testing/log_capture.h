#ifndef FITSWEEP_TESTING_LOG_CAPTURE_H_
#define FITSWEEP_TESTING_LOG_CAPTURE_H_

// The process-wide log, collected for a test to inspect.

#include <mutex>
#include <string>
#include <vector>

namespace fitsweep_testing {

// Collects every log line while alive, in place of standard error, and
// restores standard error when it goes. Lines may come from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, as written: timestamp, message and newline.
  std::vector<std::string> Lines();

  // The lines so far without the leading date and time and the newline.
  std::vector<std::string> Messages();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_LOG_CAPTURE_H_
