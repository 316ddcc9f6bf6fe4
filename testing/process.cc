#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace fitsweep_testing {

namespace {

// Reads `fd` to its end into `into`, under `mu`, and closes it.
std::thread collect(int fd, std::mutex& mu, std::string& into) {
  return std::thread([fd, &mu, &into] {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard<std::mutex> lock(mu);
      into.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  });
}

}  // namespace

Process::Process(const std::string& program, const std::string& cwd,
                 const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args, bool stderrUnread) {
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int errFds[2];
  int outFds[2];
  if (pipe2(errFds, O_CLOEXEC) != 0 || pipe2(outFds, O_CLOEXEC) != 0) std::abort();
  if (stderrUnread) {
    // Nobody reads the pipe from the start, so every write to it fails.
    close(errFds[0]);
    errFds[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  pid_ = fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    // The command starts as a shell would start it, whatever the test
    // process ignores.
    signal(SIGPIPE, SIG_DFL);
    dup2(errFds[1], STDERR_FILENO);
    dup2(outFds[1], STDOUT_FILENO);
    // Sockets and pipes of the test (stand-ins, database sessions) must not
    // stay open in the command: a test closes them to cause its faults.
    close_range(3, ~0U, 0);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(errFds[1]);
  close(outFds[1]);
  errReader_ = collect(errFds[0], mu_, output_);
  outReader_ = collect(outFds[0], mu_, stdout_);
}

Process::~Process() {
  if (!result_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void Process::Signal(int signal) {
  if (!result_) kill(pid_, signal);
}

RunResult Process::Wait() {
  if (result_) return *result_;
  int status = 0;
  waitpid(pid_, &status, 0);
  // The pipes end once the command and everything it started are gone.
  errReader_.join();
  outReader_.join();

  RunResult& result = result_.emplace();
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  std::lock_guard<std::mutex> lock(mu_);
  result.out = stdout_;
  std::size_t start = 0;
  for (std::size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1) {
    result.lines.push_back(output_.substr(start, nl - start));
  }
  if (start < output_.size()) result.lines.push_back(output_.substr(start));
  return result;
}

RunResult Run(const std::string& program, const std::string& cwd,
              const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  return Process(program, cwd, env, args).Wait();
}

common::Result<std::string> RunShell(const std::string& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return common::Fail("cannot run " + command);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return common::Fail("cannot run " + command);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return common::Fail(command + " failed with status " + std::to_string(WEXITSTATUS(status)) +
                        (out.empty() ? "" : ":\n" + out));
  }
  return out;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace fitsweep_testing
