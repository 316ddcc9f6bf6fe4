/*
 * Turns a model's reply text into a JobAnalysisResult and writes the response_format JSON that
 * asks for that shape. DecodeVerdict parses its input as bare JSON, so a fenced reply has to pass
 * through UnwrapCodeFence first. The member names in the schema and in DecodeVerdict's field table
 * are the same seven and have to change together. No state is kept between calls, but
 * UnwrapCodeFence returns a view into its argument, whose text must outlive the result.
 */
#include "internal/services/verdict.h"

#include <algorithm>
#include <cctype>

#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace services {
namespace {

namespace json = common::json;

constexpr std::string_view kFence = "```";
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here, since substr(npos) would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A language word after an opening fence: letters, digits and "+-_.#".
bool isLanguageWord(std::string_view word) {
  // all_of holds for an empty word, so a fence line with no language passes too.
  return std::all_of(word.begin(), word.end(), [](char c) {
    // The cast keeps bytes above 0x7F from reaching isalnum as negative values, which is
    // undefined.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("+-_.#").find(c) != std::string_view::npos;
  });
}

// {"type":T,"enum":[values...]}, or without "enum" when there are none.
void writeTextSchema(json::Writer& w, std::initializer_list<std::string_view> values = {}) {
  w.BeginObject().Key("type").String("string");
  if (values.size() > 0) {
    w.Key("enum").BeginArray();
    for (std::string_view v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

void writeTextListSchema(json::Writer& w) {
  w.BeginObject().Key("type").String("array").Key("items");
  writeTextSchema(w);
  w.EndObject();
}

// The verdict as a strict JSON schema, members in the prompt's order.
void writeVerdictSchema(json::Writer& w) {
  // Indexed by position below and looped over for "required": a reordering would pair names with
  // the wrong schemas.
  constexpr std::string_view kMembers[] = {
      "recommendation",   "confidence_score", "matching_skills",         "missing_skills",
      "experience_match", "summary",          "improvement_suggestions",
  };
  w.BeginObject().Key("type").String("object").Key("properties").BeginObject();
  w.Key(kMembers[0]);
  writeTextSchema(w, {"apply", "do_not_apply"});
  w.Key(kMembers[1]).BeginObject().Key("type").String("integer");
  w.Key("minimum").Int(0).Key("maximum").Int(100).EndObject();
  w.Key(kMembers[2]);
  writeTextListSchema(w);
  w.Key(kMembers[3]);
  writeTextListSchema(w);
  w.Key(kMembers[4]);
  writeTextSchema(w, {"excellent", "good", "fair", "poor"});
  w.Key(kMembers[5]);
  writeTextSchema(w);
  w.Key(kMembers[6]);
  writeTextListSchema(w);
  w.EndObject().Key("required").BeginArray();
  // Strict mode wants every property listed as required and no additional ones.
  for (std::string_view m : kMembers) w.String(m);
  w.EndArray().Key("additionalProperties").Bool(false).EndObject();
}

}  // namespace

common::Result<JobAnalysisResult> DecodeVerdict(std::string_view content) {
  auto doc = json::Parse(content);
  if (!doc) return common::Fail(doc.error());
  JobAnalysisResult r;
  // Each entry points at the member of r it fills; on failure r is dropped, so no half-filled
  // verdict is returned.
  const json::Field fields[] = {
      json::TextField("recommendation", &r.Recommendation),
      json::Int64Field("confidence_score", &r.ConfidenceScore),
      json::TextListField("matching_skills", &r.MatchingSkills),
      json::TextListField("missing_skills", &r.MissingSkills),
      json::TextField("experience_match", &r.ExperienceMatch),
      json::TextField("summary", &r.Summary),
      json::TextListField("improvement_suggestions", &r.ImprovementSuggestions),
  };
  if (common::Status s = json::DecodeObject(*doc, "JobAnalysisResult", fields); !s) {
    return common::Fail(s.error());
  }
  return r;
}

std::string_view UnwrapCodeFence(std::string_view content) {
  const std::string_view t = trim(content, kWhiteSpace);
  // The length check stops one run of backticks from serving as both fences: "```" alone starts
  // and ends with kFence. Unfenced text goes back untrimmed.
  if (t.size() < 2 * kFence.size() || !t.starts_with(kFence) || !t.ends_with(kFence)) {
    return content;
  }
  std::string_view inner = t.substr(kFence.size(), t.size() - 2 * kFence.size());
  // The first line is dropped only if it is blank or a language word: "json\n{}" leaves "{}",
  // while a first line starting with '{' stays.
  if (const std::size_t lineEnd = inner.find('\n');
      lineEnd != std::string_view::npos &&
      isLanguageWord(trim(inner.substr(0, lineEnd), " \t\r"))) {
    inner.remove_prefix(lineEnd + 1);
  }
  return inner;
}

std::string ResponseFormatJSON(infrastructure::ResponseFormat format) {
  json::Writer w;
  switch (format) {
    case infrastructure::ResponseFormat::kNone:
      return "";
    case infrastructure::ResponseFormat::kJSONObject:
      w.BeginObject().Key("type").String("json_object").EndObject();
      break;
    case infrastructure::ResponseFormat::kJSONSchema:
      w.BeginObject().Key("type").String("json_schema").Key("json_schema").BeginObject();
      w.Key("name").String("job_fit_verdict").Key("strict").Bool(true).Key("schema");
      writeVerdictSchema(w);
      w.EndObject().EndObject();
      break;
  }
  return w.Take();
}

}  // namespace services
