#ifndef FITSWEEP_INTERNAL_SERVICES_VERDICT_H_
#define FITSWEEP_INTERNAL_SERVICES_VERDICT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "infrastructure/response_format.h"
#include "internal/domain/verdict.h"

namespace services {

// The verdict is a record that storage and the report share.
using JobAnalysisResult = domain::JobAnalysisResult;

// Decodes the model's answer: exactly one JSON value with only JSON white
// space around it (a code fence or prose fails), either an object of the
// seven members asked for or null, which leaves the verdict empty. Members
// match their fields exactly or else ignoring letter case; unknown members
// are ignored. The error is the JSON reader's description of the fault; no
// partly filled verdict is returned.
common::Result<JobAnalysisResult> DecodeVerdict(std::string_view content);

// What lies inside a Markdown code fence: when `content`, trimmed of white
// space, opens with three backticks and ends with three more, the text
// between them, less the first line when that holds only a language word
// (such as "json"); otherwise `content` unchanged. Backticks inside the
// fenced text are kept, so only the outermost fence counts.
std::string_view UnwrapCodeFence(std::string_view content);

// The value of a chat request's "response_format" member that asks for
// `format`, as encoded JSON; empty for infrastructure::ResponseFormat::kNone. The json_schema
// form carries the verdict's schema: its seven members in the order the
// prompt lists them, each required, and no others.
std::string ResponseFormatJSON(infrastructure::ResponseFormat format);

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_VERDICT_H_
