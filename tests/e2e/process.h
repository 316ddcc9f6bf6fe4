#ifndef FITSWEEP_TESTS_E2E_PROCESS_H_
#define FITSWEEP_TESTS_E2E_PROCESS_H_

#include <map>
#include <string>
#include <vector>

namespace e2e {

// What one run of a command left behind.
struct RunResult {
  int exitCode = -1;                // -1 when it did not exit normally
  std::vector<std::string> lines;   // standard error, split at line feeds
};

// Runs `program` with no arguments in the folder `cwd`, with exactly the
// environment `env` (nothing inherited), and waits for it to end.
RunResult Run(const std::string& program, const std::string& cwd,
              const std::map<std::string, std::string>& env);

}  // namespace e2e

#endif  // FITSWEEP_TESTS_E2E_PROCESS_H_
