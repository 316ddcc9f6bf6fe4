#ifndef FITSWEEP_COMMON_REDACT_H_
#define FITSWEEP_COMMON_REDACT_H_

// The secrets of a run (the API key, the database password, the broker's
// password) kept out of whatever leaves the program: a service may echo one
// in its error text, which would otherwise reach a log line, a stored row
// or a report.

#include <string>
#include <string_view>
#include <vector>

namespace common {

// What a secret is replaced with.
inline constexpr std::string_view kRedacted = "[redacted]";

// Sets the texts that Redact replaces, for the whole process. Values shorter
// than 4 bytes are left out, so an empty or tiny one doesn't blank ordinary
// text. Call it from the main thread before work starts.
void SetSecrets(std::vector<std::string> secrets);

// `text` with every occurrence of a secret replaced by "[redacted]", the
// longest secret first where two overlap.
std::string Redact(std::string_view text);

}  // namespace common

#endif  // FITSWEEP_COMMON_REDACT_H_
