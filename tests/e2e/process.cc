/*
 * Starts a program as a child process, collects its standard error through a pipe until the end,
 * then reaps it and turns the exit status and text into a RunResult.
 */
#include "tests/e2e/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace e2e {

RunResult Run(const std::string& program, const std::string& cwd,
              const std::map<std::string, std::string>& env) {
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into envStrings, so that vector must be complete before this loop and
  // outlive execve.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    // The child leaves through _exit, which skips the exit handlers and stream buffers it copied
    // from the test process.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file. Reading also comes before
  // waitpid, since a child facing a full pipe would block and never exit.
  close(fds[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  RunResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t start = 0;
  for (std::size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
    result.lines.push_back(output.substr(start, nl - start));
  }
  if (start < output.size()) result.lines.push_back(output.substr(start));
  return result;
}

}  // namespace e2e
