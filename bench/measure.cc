// Runs one command and reports what it cost, the way the benchmark needs it:
// wall time to the microsecond and the peak resident set size from wait4.
//
//   bench-measure [--cwd DIR] [--stderr FILE] -- program [args...]
//
// The command inherits the environment and standard output; --stderr sends
// its standard error to FILE (created or truncated). Prints one line:
//   exit=E wall_us=W maxrss_kib=R user_us=U sys_us=S
// where E is the exit status, or 128+N when signal N ended the command.
// Exits with the command's status.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

long long Micros(const timeval& t) {
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: bench-measure [--cwd DIR] [--stderr FILE] -- program [args...]\n");
  std::exit(2);
}

// In the child: moves to `cwd`, redirects standard error, runs the program.
[[noreturn]] void Exec(const char* cwd, const char* errPath, char** argv) {
  if (cwd != nullptr && chdir(cwd) != 0) {
    std::fprintf(stderr, "bench-measure: cd %s: %s\n", cwd, std::strerror(errno));
    _exit(127);
  }
  if (errPath != nullptr) {
    const int fd = open(errPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
  }
  execvp(argv[0], argv);
  std::fprintf(stderr, "bench-measure: %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const char* cwd = nullptr;
  const char* errPath = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (i + 1 >= argc) Usage();
    if (arg == "--cwd") {
      cwd = argv[++i];
    } else if (arg == "--stderr") {
      errPath = argv[++i];
    } else {
      Usage();
    }
  }
  if (i + 1 >= argc) Usage();

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("bench-measure: fork");
    return 1;
  }
  if (pid == 0) Exec(cwd, errPath, argv + i + 1);

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("exit=%d wall_us=%lld maxrss_kib=%ld user_us=%lld sys_us=%lld\n", code,
              static_cast<long long>(wall.count()), usage.ru_maxrss, Micros(usage.ru_utime),
              Micros(usage.ru_stime));
  return code;
}
