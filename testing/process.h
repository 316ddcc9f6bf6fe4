#ifndef FITSWEEP_TESTS_E2E_PROCESS_H_
#define FITSWEEP_TESTS_E2E_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// What one run of a command left behind.
struct RunResult {
  int exitCode = -1;               // -1 when it did not exit normally
  int signal = 0;                  // the signal that ended it, or 0
  std::vector<std::string> lines;  // standard error, split at line feeds
};

// A command running in the background: `program` with no arguments in the
// folder `cwd`, with exactly the environment `env` (nothing inherited, and
// no file descriptor of the test process beyond standard input and output).
// Its standard error is collected while it runs, so it never blocks on a
// full pipe.
class Process {
 public:
  Process(const std::string& program, const std::string& cwd,
          const std::map<std::string, std::string>& env);
  // Kills the command when it still runs, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends `signal` to the command.
  void Signal(int signal);

  // Waits for the command to end; later calls return the same result.
  RunResult Wait();

 private:
  pid_t pid_ = -1;
  std::optional<RunResult> result_;  // set once the command is reaped
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

// Runs the command as Process does and waits for it to end.
RunResult Run(const std::string& program, const std::string& cwd,
              const std::map<std::string, std::string>& env);

}  // namespace e2e

#endif  // FITSWEEP_TESTS_E2E_PROCESS_H_
