/*
 * Turns the arguments after --report or --evaluate into options, stopping at the first one it
 * can't accept. Both public parsers run the same loop, parse, and the pointer they pass decides
 * which flags it knows. ParseEvaluateFlags then checks the rule that spans several arguments and
 * copies over the settings both modes share. Durations become seconds here, so the filters hold
 * plain numbers.
 */
#include "internal/report/flags.h"

#include <charconv>
#include <optional>
#include <string>

#include "common/quote.h"

namespace report {
namespace {

// Beyond this PostgreSQL's intervals and timestamps run out long before
// anyone needs them.
constexpr std::int64_t kMaxSeconds = 100LL * 366 * 24 * 3600;

// The whole of `text` as a signed integer, or none.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // Both checks are needed: from_chars reports overflow or missing digits through ec, but reads
  // "5.5" as 5 without an error and merely stops at the point.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

common::Error flagError(std::string_view flag, const std::string& what) {
  return common::Error(std::string(flag) + ": " + what);
}

}  // namespace

common::Result<std::int64_t> ParseDuration(std::string_view text) {
  const auto fail = [&] {
    return common::Fail(common::Quote(std::string(text)) +
                        " is not a duration such as 30m, 12h or 7d");
  };
  // A digit and a unit take two characters at least; this also keeps back() off an empty text.
  if (text.size() < 2) return fail();
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      return fail();
  }
  const auto count = wholeNumber(text.substr(0, text.size() - 1));
  // Dividing the limit instead of multiplying the count means the product below can't overflow.
  // For days the limit is 3162240000 / 86400 = 36600, so 36600d passes and 99999d fails.
  if (!count || *count < 0 || *count > kMaxSeconds / unit) return fail();
  return *count * unit;
}

namespace {

// Reads the flags of --report, or with `evaluation` those of --evaluate
// into `evaluation` as well: the labels file and --agreement instead of
// --min-score and --all.
common::Result<Options> parse(std::span<const std::string_view> args,
                              EvaluateOptions* evaluation) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inlineValue;
    // Only arguments starting with "--" are split, so a labels path may contain "=". The first "="
    // counts: --model=a=b gives the value "a=b".
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Flags that take no value match only when alone, so --all=yes falls through to the unknown
    // argument error.
    const bool alone = !inlineValue;
    if (!evaluation && flag == "--all" && alone) {
      options.filter.all = true;
      continue;
    }
    if (evaluation && flag == "--agreement" && alone) {
      evaluation->agreement = true;
      continue;
    }
    // The first argument without a dash becomes the labels file. A second one finds the path
    // already set and ends as an unknown argument.
    if (evaluation && !flag.starts_with("-") && evaluation->labelsPath.empty()) {
      evaluation->labelsPath = args[i];
      continue;
    }
    if ((evaluation || flag != "--min-score") && flag != "--since" && flag != "--format" &&
        flag != "--model") {
      return common::Fail("unknown argument " + common::Quote(std::string(args[i])));
    }
    if (!inlineValue && i + 1 == args.size()) {
      return common::Fail(flagError(flag, "a value is missing"));
    }
    // The next argument is taken whatever it looks like: in "--since --all" the duration is
    // "--all", which then fails. An inline value may be empty, as in --model=, and still counts as
    // given.
    const std::string_view value = inlineValue ? *inlineValue : args[++i];
    const std::string quoted = common::Quote(std::string(value));
    if (flag == "--min-score") {
      const auto score = wholeNumber(value);
      if (!score) return common::Fail(flagError(flag, quoted + " is not a whole number"));
      options.filter.minScore = *score;
    } else if (flag == "--since") {
      auto seconds = ParseDuration(value);
      if (!seconds) return common::Fail(flagError(flag, seconds.error().message()));
      options.filter.withinSeconds = *seconds;
    } else if (flag == "--model") {
      options.filter.model = std::string(value);  // empty: any model, as without it
    } else if (value == "text" || value == "csv" || value == "json" || value == "html") {
      options.format = value == "text"   ? Format::kText
                       : value == "csv"  ? Format::kCSV
                       : value == "json" ? Format::kJSON
                                         : Format::kHTML;
    } else {
      return common::Fail(flagError(flag, quoted + " is not one of text, csv, json, html"));
    }
  }
  return options;
}

}  // namespace

common::Result<Options> ParseFlags(std::span<const std::string_view> args) {
  return parse(args, nullptr);
}

common::Result<EvaluateOptions> ParseEvaluateFlags(std::span<const std::string_view> args) {
  EvaluateOptions evaluation;
  // The labels path and --agreement land in evaluation through the pointer; the format and the
  // filter come back in options.
  auto options = parse(args, &evaluation);
  if (!options) return common::Fail(options.error());
  // True when both or neither were given: no path and no --agreement compares true with true, a
  // path with --agreement false with false.
  if (evaluation.labelsPath.empty() == !evaluation.agreement) {
    return common::Fail(evaluation.agreement
                            ? "--evaluate takes a labels file or --agreement, not both"
                            : "--evaluate needs a labels file (CSV with job_id and label) or "
                              "--agreement");
  }
  evaluation.format = options->format;
  evaluation.filter = {.withinSeconds = options->filter.withinSeconds,
                       .model = options->filter.model};
  return evaluation;
}

}  // namespace report
