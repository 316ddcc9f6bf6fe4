// A chat-completions stand-in for the benchmark that answers every request at
// once with the same valid verdict, so the measured time is the client's.
//
//   bench-chat [--port N]
//
// Prints the port it listens on as the first line of standard output, serves
// until SIGINT or SIGTERM, then prints its counters on standard error.
// GET /stats gives the same counters while it runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/fast_chat.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench-chat [--port N]\n");
      return 2;
    }
  }
  bench::FastChatServer server;
  std::string error;
  if (!server.Listen(port, &error)) {
    std::fprintf(stderr, "bench-chat: %s\n", error.c_str());
    return 1;
  }
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  const bench::ChatStats stats = server.Serve();
  std::fprintf(stderr, "bench-chat: %s\n", bench::StatsLine(stats).c_str());
  return 0;
}
