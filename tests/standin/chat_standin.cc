/*
 * Computes a chat-completions reply from nothing but the request, keeping no state between calls,
 * so equal requests get equal replies. Answer hands the raw body to ReplyTo, which cuts the CV and
 * the description out of the user message and returns either an error reply or a completion. For a
 * completion, Verdict compares the word sets of both texts and returns the content as a string, so
 * the verdict is JSON inside JSON. Answer then lays the connection faults over whichever reply
 * came back.
 */
#include "tests/standin/chat_standin.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace standin {
namespace {

using nlohmann::json;

// The text between `open` and `close` in `prompt`, or empty.
std::string Between(const std::string& prompt, std::string_view open, std::string_view close) {
  // The search for `close` begins after `open`, so an earlier `close` is ignored. A missing marker
  // gives the same empty string as an empty section.
  const auto start = prompt.find(open);
  if (start == std::string::npos) return "";
  const auto from = start + open.size();
  const auto end = prompt.find(close, from);
  if (end == std::string::npos) return "";
  return prompt.substr(from, end - from);
}

// Lower-case words of three or more letters, digits or "+#." (C++, C#, Node.js),
// minus the filler words every posting has.
std::set<std::string> Words(const std::string& text) {
  static const std::set<std::string> kFiller = {
      "and",  "the",     "for",  "with",   "you",        "our",   "are",   "will",  "who",
      "from", "have",    "has",  "this",   "that",       "your",  "all",   "not",   "can",
      "into", "years",   "team", "work",   "experience", "role",  "join",  "based", "about",
      "need", "looking", "must", "strong", "plus",       "using", "we're", "their"};
  std::set<std::string> words;
  std::string word;
  // Trailing dots are sentence ends and go before the length check: "Kafka." becomes "kafka",
  // while "node.js" keeps its inner dot. "c++" just reaches the minimum of three.
  auto flush = [&] {
    while (!word.empty() && word.back() == '.') word.pop_back();
    if (word.size() >= 3 && !kFiller.contains(word)) words.insert(word);
    word.clear();
  };
  // The unsigned type matters: std::isalnum and std::tolower are undefined for negative values,
  // which UTF-8 bytes can be as plain char.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '+' || c == '#' || c == '.') {
      word += static_cast<char>(std::tolower(c));
    } else {
      flush();
    }
  }
  // The last word has no separator after it to trigger a flush.
  flush();
  return words;
}

// How much a model's verdicts lean away from the plain word count: a
// number from -15 to 15 drawn from its identifier (FNV-1a), so that each
// model answers differently yet the same every time. "test/model", the
// tests' model, leans 0.
long Lean(const std::string& model) {
  if (model == "test/model") return 0;
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : model) hash = (hash ^ c) * 16777619u;
  // The cast comes before the subtraction, so a remainder of 0 gives -15 instead of wrapping
  // around as unsigned.
  return static_cast<long>(hash % 31) - 15;
}

std::string Verdict(const std::string& cv, const std::string& description,
                    const std::string& model) {
  const auto cvWords = Words(cv);
  const auto jobWords = Words(description);
  std::vector<std::string> matching, missing;
  // The set iterates in sorted order, so both lists are alphabetical. Words of a marker count too:
  // "C++ [standin:score=60]" yields "c++", "score" and "standin".
  for (const auto& w : jobWords) (cvWords.contains(w) ? matching : missing).push_back(w);

  // Multiplying first keeps the integer division useful: 2 of 3 words give 66. Without the check,
  // an empty description would divide by zero.
  long score = jobWords.empty() ? 0 : static_cast<long>(100 * matching.size() / jobWords.size());
  score = std::clamp(score + Lean(model), 0L, 100L);
  // A score marker replaces the clamped result, so neither the model's shift nor the 0 to 100
  // limit applies to N. The 15 is the marker's length up to the number, and strtol stops at the
  // bracket.
  if (auto at = description.find("[standin:score="); at != std::string::npos) {
    score = std::strtol(description.c_str() + at + 15, nullptr, 10);
  }
  // Cut only after the score is computed, which therefore counts every match.
  if (matching.size() > 6) matching.resize(6);
  if (missing.size() > 6) missing.resize(6);
  const char* match = score >= 75   ? "excellent"
                      : score >= 50 ? "good"
                      : score >= 25 ? "fair"
                                    : "poor";
  // The recommendation turns to "apply" at 50, the same bound where the match becomes "good".
  json verdict = {
      {"recommendation", score >= 50 ? "apply" : "do_not_apply"},
      {"confidence_score", score},
      {"matching_skills", matching},
      {"missing_skills", missing},
      {"experience_match", match},
      {"summary", std::to_string(matching.size()) + " of " + std::to_string(jobWords.size()) +
                      " key terms of the posting appear in the CV."},
      {"improvement_suggestions",
       missing.empty() ? json::array() : json::array({"Show experience with " + missing.front()})},
  };
  std::string text = verdict.dump();
  if (description.find("[standin:fence]") != std::string::npos) {
    text = "```json\n" + text + "\n```";
  }
  // Later markers win: null discards a fenced verdict, and prose discards both.
  if (description.find("[standin:null]") != std::string::npos) text = "null";
  if (description.find("[standin:prose]") != std::string::npos) {
    text = "Yes, the candidate should apply: the skills match well.";
  }
  return text;
}

// The answer by the markers and the verdict, before any fault.
fitsweep_testing::HttpReply ReplyTo(std::string_view requestBody) {
  // With exceptions off, a malformed body parses to a discarded value, which is no object and so
  // ends in the 400 below.
  const json request = json::parse(requestBody, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object() || !request.contains("messages")) {
    return {400, R"({"error":{"code":400,"message":"malformed request"}})"};
  }
  std::string prompt;
  // If there are several user messages, the last one is used.
  for (const auto& m : request["messages"]) {
    if (m.value("role", "") == "user") prompt = m.value("content", "");
  }
  // These literals must match the prompt's layout down to the tabs. If they don't, the texts come
  // out empty and no marker in the description is seen.
  const std::string cv = Between(prompt, "CV:\n\t", "\n\t\n\tJob Description:");
  const std::string description = Between(prompt, "Job Description:\n\t", "\n\t\n\tJob Criteria");

  if (description.find("[standin:refuse]") != std::string::npos) {
    return {401, R"({"error":{"code":401,"message":"No auth credentials found"}})"};
  }
  if (auto at = description.find("[standin:status="); at != std::string::npos) {
    const int status = static_cast<int>(std::strtol(description.c_str() + at + 16, nullptr, 10));
    return {status, R"({"error":{"code":)" + std::to_string(status) +
                        R"(,"message":"Refused with status )" + std::to_string(status) + R"("}})"};
  }
  if (description.find("[standin:html502]") != std::string::npos) {
    return {502,
            "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
            "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n",
            "text/html"};
  }
  // The usage object has to stay in this reply: the --cost option in main.cc adds its field there.
  const json reply = {
      {"id", "gen-standin"},
      {"object", "chat.completion"},
      {"created", 1765700000},
      {"model", request.value("model", "")},
      {"provider", "standin"},
      {"choices",
       {{{"finish_reason", "stop"},
         {"message", {{"role", "assistant"}, {"content", Verdict(cv, description, request.value("model", ""))}}}}}},
      {"usage", {{"prompt_tokens", 700}, {"completion_tokens", 120}, {"total_tokens", 820}}},
  };
  return {200, reply.dump()};
}

bool Marked(std::string_view body, std::string_view marker) {
  return body.find(marker) != std::string_view::npos;
}

}  // namespace

// The fault markers are sought in the whole raw body, not just the description, so they also work
// from the CV and on error replies. They contain nothing that JSON escapes, so they appear there
// unchanged. The cut needs the finished body: 101 bytes are cut after 50.
fitsweep_testing::HttpReply Answer(const fitsweep_testing::HttpRequest& request) {
  fitsweep_testing::HttpReply reply = ReplyTo(request.body);
  reply.reset = Marked(request.body, "[standin:reset]");
  if (Marked(request.body, "[standin:cut]")) reply.cutAfter = reply.body.size() / 2;
  reply.hold = Marked(request.body, "[standin:hold]");
  return reply;
}

}  // namespace standin
