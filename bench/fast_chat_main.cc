// A chat-completions stand-in for the benchmark that answers every request
// with the same valid verdict: at once, so the measured time is the
// client's, or after L ms, the way a model would.
//
//   bench-chat [--port N] [--latency-ms L]
//
// Prints the port it listens on as the first line of standard output, serves
// until SIGINT or SIGTERM, then prints its counters on standard error.
// GET /stats gives the same counters while it runs.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "bench/fast_chat.h"

namespace {

// Parses a whole number from 0 to `max`, or returns false.
bool ParseCount(std::string_view text, int max, int* value) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && p == text.data() + text.size() && *value >= 0 && *value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int latencyMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const bool ok = i + 1 < argc &&
                    ((flag == "--port" && ParseCount(argv[++i], 65535, &port)) ||
                     (flag == "--latency-ms" && ParseCount(argv[++i], 3600 * 1000, &latencyMs)));
    if (!ok) {
      std::fprintf(stderr, "usage: bench-chat [--port N] [--latency-ms L]\n");
      return 2;
    }
  }
  bench::FastChatServer server;
  server.set_latency(std::chrono::milliseconds(latencyMs));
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
