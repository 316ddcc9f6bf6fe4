// libFuzzer target for decoding the model's answer into a verdict. Any text
// must decode or fail without a crash, a leak or undefined behaviour; JSON
// white space around the answer changes nothing; an answer in a Markdown
// code fence, as models like to write it, or followed by a NUL byte always
// fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/services/verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto verdict = services::DecodeVerdict(content);

  const auto padded = services::DecodeVerdict(" \t\r\n" + std::string(content) + "\n ");
  if (padded.has_value() != verdict.has_value()) std::abort();
  if (verdict && *padded != *verdict) std::abort();

  if (services::DecodeVerdict("```json\n" + std::string(content) + "\n```")) {
    std::abort();
  }
  // The whole text counts: a NUL byte after the answer ends nothing.
  if (services::DecodeVerdict(std::string(content) + '\0')) std::abort();
  return 0;
}
