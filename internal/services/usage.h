#ifndef FITSWEEP_INTERNAL_SERVICES_USAGE_H_
#define FITSWEEP_INTERNAL_SERVICES_USAGE_H_

#include <string>

#include "internal/domain/usage.h"
#include "internal/services/chat.h"

namespace services {

// Counts one request sent into `tally`, with what its reply reported when
// one was decoded (`reply` null: none was).
void AddRequest(domain::Usage* tally, const ChatReply* reply);

// "prompt_tokens=<n>, completion_tokens=<n>, total_tokens=<n>, cost=<x>":
// the cost with six digits after the point, or "unknown" when no reply
// reported one; ", cached_tokens=<n>" follows when a reply counted cached
// prompt tokens.
std::string FormatUsage(const domain::Usage& tally);

// What a "Usage for job" line says of `tally`: FormatUsage's text when a
// reply reported usage or the verdict was `reused` (all 0), otherwise "not
// reported".
std::string UsageOfVerdict(const domain::Usage& tally, bool reused);

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_USAGE_H_
