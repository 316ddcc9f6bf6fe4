#ifndef FITSWEEP_TESTING_PROCESS_H_
#define FITSWEEP_TESTING_PROCESS_H_

// Running commands from tests: the built command, with an environment of
// the test's own, and the server scripts through the shell.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace fitsweep_testing {

// What one run of a command left behind.
struct RunResult {
  int exitCode = -1;               // -1 when it did not exit normally
  int signal = 0;                  // the signal that ended it, or 0
  std::vector<std::string> lines;  // standard error, split at line feeds
  std::string out;                 // standard output, whole
};

// A command running in the background: `program` with `args` in the folder
// `cwd`, with exactly the environment `env` (nothing inherited, and no file
// descriptor of the test process beyond standard input). Its standard
// output and error are collected while it runs, so it never blocks on a
// full pipe. With `stderrUnread` its standard error is a pipe whose reading
// end is closed before it starts, as under `| head` once head has left: each
// write there fails (and raises SIGPIPE, whose default the command starts
// with). Nothing of standard error is collected then.
class Process {
 public:
  Process(const std::string& program, const std::string& cwd,
          const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {},
          bool stderrUnread = false);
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
  std::thread errReader_;
  std::thread outReader_;
  std::mutex mu_;
  std::string output_;  // standard error
  std::string stdout_;
};

// Runs the command as Process does and waits for it to end.
RunResult Run(const std::string& program, const std::string& cwd,
              const std::map<std::string, std::string>& env,
              const std::vector<std::string>& args = {});

// Runs `command` through /bin/sh with the test's environment and returns
// its standard output; its standard error goes to the test's. The shell
// inherits no file descriptor of the test beyond the standard ones: a server
// it starts must not hold a test's sockets open after the test closed them.
// Fails when the command exits non-zero, with its output in the error.
common::Result<std::string> RunShell(const std::string& command);

// `text` quoted for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_PROCESS_H_
