// Times fitsweep's per-posting text work in isolation, for the benchmark's
// profile: building the prompt, encoding the request body as JSON, and
// parsing the chat reply and the verdict inside it.
//
//   bench-codec <cv-file> [<iterations>]
//
// The posting is a realistic 3 KB description with four criteria. Prints one
// line per step with the mean microseconds per call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/fast_chat.h"
#include "common/file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "internal/services/prompt.h"

namespace {

// About 3 KB of posting text with the characters that JSON escapes.
std::string Description() {
  const std::string paragraph =
      "We are looking for an engineer to own services that handle millions of "
      "requests a day.\nOur stack: C++20, Go, PostgreSQL, Redis, RabbitMQ & "
      "Kafka, all on Linux; latency <5 ms at p99. You'll work in München or "
      "remote – \"exactly-once\" pipelines are a plus.\n\n";
  std::string text;
  while (text.size() < 3000) text += paragraph;
  return text;
}

// The member `key` of an object (the first with that key).
const common::json::Value& Member(const common::json::Value& object, std::string_view key) {
  for (const auto& [k, v] : object.members) {
    if (k == key) return v;
  }
  static const common::json::Value kNull;
  return kNull;
}

template <typename F>
void Time(const char* name, long iterations, F&& step) {
  std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) sink += step();
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-28s %8.2f µs/call\n", name, us / iterations);
  if (sink == 0) std::printf("(nothing was produced)\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-codec <cv-file> [<iterations>]\n");
    return 2;
  }
  auto cv = common::ReadFile(argv[1]);
  if (!cv) {
    std::fprintf(stderr, "bench-codec: %s\n", cv.error().message().c_str());
    return 1;
  }
  const long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  const std::string description = Description();
  const std::map<std::string, std::string> criteria = {{"employment_type", "Full-time"},
                                                       {"industries", "Software Development"},
                                                       {"job_function", "Engineering"},
                                                       {"seniority", "Mid-Senior level"}};
  const std::string prompt = services::BuildUserPrompt(*cv, description, criteria);
  const std::string& response = bench::CannedChatResponse();
  const std::string reply = response.substr(response.find("\r\n\r\n") + 4);
  auto parsed = common::json::Parse(reply);
  if (!parsed) return 1;
  const common::json::Value& choices = Member(*parsed, "choices");
  if (choices.items.empty()) return 1;
  const std::string verdict = Member(Member(choices.items[0], "message"), "content").text;

  std::printf("request body %zu B, reply %zu B, verdict %zu B\n",
              prompt.size() + services::kSystemMessage.size() + 80, reply.size(), verdict.size());
  Time("build prompt", iterations,
       [&] { return services::BuildUserPrompt(*cv, description, criteria).size(); });
  Time("encode request JSON", iterations, [&] {
    common::json::Writer w;
    w.BeginObject().Key("messages").BeginArray();
    w.BeginObject()
        .Key("role")
        .String("system")
        .Key("content")
        .String(services::kSystemMessage)
        .EndObject();
    w.BeginObject().Key("role").String("user").Key("content").String(prompt).EndObject();
    w.EndArray().Key("model").String("bench/model").EndObject();
    return w.Str().size();
  });
  Time("parse reply JSON", iterations, [&] { return common::json::Parse(reply)->members.size(); });
  Time("parse verdict JSON", iterations,
       [&] { return common::json::Parse(verdict)->members.size(); });
  return 0;
}
