/*
 * Scans a text once from left to right and swaps stored secrets for the placeholder. SetSecrets
 * filters and sorts the process-wide list that Redact reads without a lock.
 */
#include "common/redact.h"

#include <algorithm>

namespace common {
namespace {

constexpr std::size_t kShortestSecret = 4;

std::vector<std::string>& secrets() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

void SetSecrets(std::vector<std::string> values) {
  // An empty entry would match at every position and move the scan on by 0, so Redact would never
  // end.
  std::erase_if(values, [](const std::string& s) { return s.size() < kShortestSecret; });
  // The longest first: a secret that holds another is replaced whole.
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets() = std::move(values);
}

std::string Redact(std::string_view text) {
  if (secrets().empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto found = std::find_if(secrets().begin(), secrets().end(), [&](const std::string& s) {
      return text.substr(i).starts_with(s);
    });
    // The scan resumes behind the match, so an inserted placeholder is never searched itself.
    if (found == secrets().end()) {
      out += text[i++];
    } else {
      out += kRedacted;
      i += found->size();
    }
  }
  return out;
}

}  // namespace common
