/*
 * Pins the prompt and the request body byte for byte, then runs OpenRouterService against a test
 * chat server to see what each kind of reply turns into. A typical test sets the server's answer,
 * calls the blocking AnalyzeJobDescription, and then looks at the verdict or error it returned, or
 * at the request the server recorded. Table-driven tests mostly keep one server and one service
 * for all their cases, so the answer has to be set before the call it is meant for. Expected
 * bodies are built with the same prompt and JSON string helpers, whose own output the prompt tests
 * check against literals.
 */
#include "internal/services/openrouter.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "internal/services/prompt.h"
#include "testing/chat_server.h"

namespace services {
namespace {

using fitsweep_testing::ChatServer;

// An edit to either fixed text changes the body of every request, and the body is also what names
// an identical request, so even a one-byte change has to be made on purpose and the numbers here
// updated with it.
TEST(PromptTest, FixedTextsHaveTheirExactLengths) {
  EXPECT_EQ(kUserPromptTemplate.size(), 1160u);
  // The template stops at the closing brace of the schema, with no line feed after it.
  EXPECT_TRUE(kUserPromptTemplate.ends_with("\t}"));
  EXPECT_EQ(kSystemMessage.size(), 227u);
  // The three two-byte placeholders give way to nothing and "map[]".
  EXPECT_EQ(BuildUserPrompt("", "", {}).size(), 1160u - 6u + 5u);
}

TEST(PromptTest, BuildsThePromptByteForByte) {
  // The CV's own final line feed is kept: it ends the "PostgreSQL." line, and the template's line
  // feed then makes the empty line below it. Trimming the CV would break the comparison.
  const std::string cv = "Jane Doe\nGo, C++ and PostgreSQL.\n";
  // The percent signs, the quotes and the "%s" must come out as they went in: inserted text is
  // neither read as a format nor escaped at this stage. JSON escaping happens later, when the body
  // is written.
  const std::string description = "Backend engineer (remote). 100% \"real\" work; %s stays.";
  // Listed out of order on purpose. The map sorts by byte, so "Location" comes first: 'L' (0x4C)
  // is below 'e' (0x65) and 's' (0x73).
  const std::map<std::string, std::string> criteria = {
      {"seniority", "Entry level"},
      {"employment_type", "Full-time"},
      {"Location", "EU: remote [any]"},
  };

  // Tabs and line feeds below are literal.
  const std::string want =
      R"P(Analyze the following CV against the job description and criteria, then provide a recommendation following the schema below.
		1) If there are missing skills, try to guess if they still match based on similar skills or experience in the cv.
		for example: Javascript is mentioned in the cv, but the job requires Vanilla js, since they are the same thing, it should be included in the matching skills.

		2) The job shouldn't require any language skills, preferbly only english.

		3) The job should be remote, or provide relocation to the country.
	CV:
	Jane Doe
Go, C++ and PostgreSQL.

	
	Job Description:
	Backend engineer (remote). 100% "real" work; %s stays.
	
	Job Criteria (key-value):
	map[Location:EU: remote [any] employment_type:Full-time seniority:Entry level]
	
	OUTPUT REQUIREMENTS:
	- Return ONLY a single valid JSON object, no markdown, no backticks, no superflous characters so i can parse it.
	- Do NOT include any markdown, code fences, backticks, or any additional text.
	- Use this exact schema and key names:
	{
	  "recommendation": "apply" | "do_not_apply",
	  "confidence_score": number,  // integer 0-100
	  "matching_skills": [string],
	  "missing_skills": [string],
	  "experience_match": "excellent" | "good" | "fair" | "poor",
	  "summary": string,
	  "improvement_suggestions": [string]
	})P";
  EXPECT_EQ(BuildUserPrompt(cv, description, criteria), want);
}

// The text cannot be split back into pairs, since nothing is quoted: the value "x y:z]" looks like
// another pair and a closing bracket, and an empty value leaves just "B:". Strings compare as
// unsigned bytes, which gives B (0x42), a (0x61), b (0x62) and then the two-byte letter starting
// with 0xC3.
TEST(PromptTest, FormatsCriteriaInByteOrderWithoutQuoting) {
  const struct {
    std::map<std::string, std::string> criteria;
    std::string want;
  } cases[] = {
      {{}, "map[]"},
      {{{"employment_type", "Full-time"}, {"seniority", "Entry level"}},
       "map[employment_type:Full-time seniority:Entry level]"},
      {{{"b", "2"}, {"a", "x y:z]"}, {"B", ""}, {"\xc3\xa9", "e"}},
       "map[B: a:x y:z] b:2 \xc3\xa9:e]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCriteria(c.criteria), c.want);
  }
}

// A successful reply whose first choice says `content`.
std::string replyWithContent(std::string_view content) {
  std::string body = R"({"id":"gen-1","choices":[{"message":{"role":"assistant","content":)";
  // Writes the quotes as well as the escapes, so `content` may hold quotes, line feeds, fences or
  // a NUL byte and still arrive as one JSON string.
  common::json::AppendString(body, content);
  // Closes the message, the choice, the list and the reply. The last byte is the reply's own
  // brace, which the usage test cuts off to add a member.
  body += R"(}}]})";
  return body;
}

// The pieces join into one line without white space that starts with the opening brace. Cases
// below depend on this layout for byte offsets and for cutting the text short.
constexpr char kVerdict[] = R"({"recommendation":"apply","confidence_score":85,)"
                            R"("matching_skills":["Go","SQL"],"missing_skills":["Rust"],)"
                            R"("experience_match":"good","summary":"Fits.",)"
                            R"("improvement_suggestions":["Learn Rust"]})";

TEST(OpenRouterServiceTest, SendsSystemMessagePromptAndModel) {
  ChatServer server;
  server.Reply(200, replyWithContent(kVerdict));
  // The number 7 is the job's ID. It serves the retry log line and is not part of the body
  // expected below.
  domain::JobDescription job{7, "Build services.", {{"seniority", "Senior"}}};

  // An empty model is still sent as the model identifier.
  OpenRouterService service("", "sk-key", server.URL());
  auto verdict = service.AnalyzeJobDescription("My CV", job);

  ASSERT_TRUE(verdict) << verdict.error().message();
  const auto requests = server.Requests();
  // With the default options nothing is sent again, so one call makes exactly one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer sk-key");
  // The whole body is compared, so member order counts: messages, then model. With no response
  // format chosen, there is no response_format member at all, not a null one.
  std::string want = R"({"messages":[{"role":"system","content":)";
  common::json::AppendString(want, kSystemMessage);
  want += R"(},{"role":"user","content":)";
  common::json::AppendString(want, BuildUserPrompt("My CV", job.Description, job.Criteria));
  want += R"(}],"model":""})";
  EXPECT_EQ(requests[0].body, want);
}

// What names an identical request is exactly what goes on the wire, for
// every response format.
TEST(OpenRouterServiceTest, RequestBodyIsTheBodySent) {
  ChatServer server;
  // Set once, this answer serves all three calls of the loop.
  server.Reply(200, replyWithContent(kVerdict));
  const domain::JobDescription job{7, "Build \"services\".\n", {{"remote", "yes"}}};
  using infrastructure::ResponseFormat;
  for (ResponseFormat format :
       {ResponseFormat::kNone, ResponseFormat::kJSONObject, ResponseFormat::kJSONSchema}) {
    OpenRouterService service("vendor/model", "sk-key", server.URL(), {.responseFormat = format});
    // The byte 0xFF is not valid UTF-8, and the description holds quotes and a line feed. These
    // are the inputs where two ways of building the body would most easily drift apart.
    ASSERT_TRUE(service.AnalyzeJobDescription("CV \xff", job));
    // The last recorded request is the one just made, because AnalyzeJobDescription returns only
    // after its exchange has ended.
    EXPECT_EQ(server.Requests().back().body, service.RequestBody("CV \xff", job));
  }
}

// How one answer of the model ends.
struct VerdictCase {
  std::string name;
  std::string content;
  std::string error;  // the start of the error's text; empty: success
  // Compared only when `error` is empty. Fields a case does not name stay at their defaults, so a
  // case also checks that nothing else was filled.
  JobAnalysisResult want = {};
};

// Decoding is strict about the type of a known member and lenient about the rest: missing, null
// and unknown members pass, and so do values outside the ranges the prompt asks for. Whoever uses
// a verdict therefore cannot count on a score from 0 to 100 or on a known recommendation.
TEST(OpenRouterServiceTest, DecodesTheVerdict) {
  const std::string parseError = "failed to parse JSON response: ";
  // Filled by position. Both skill lists have the same type, so swapping those two fields in the
  // struct would still compile and show up only as a failed comparison.
  const JobAnalysisResult full{"apply", 85,      {"Go", "SQL"}, {"Rust"},
                               "good",  "Fits.", {"Learn Rust"}};
  // Scores must be written as whole numbers: 85.0 and 8.5e1 fail although both equal 85. "cut
  // short" keeps 40 bytes: the recommendation with its comma takes 26, so the text ends inside the
  // confidence_score key. The NUL case passes length 3, since a plain literal would end at the
  // NUL; the error offset is the verdict's length, where that byte stands. In the case-ignoring
  // test, "confidenceScore" lacks the underscore and is an unknown key, so the score stays 7, not
  // 9.
  const VerdictCase cases[] = {
      {"clean object", kVerdict, "", full},
      {"white space around", std::string(" \n\t") + kVerdict + "\r\n", "", full},
      {"null", "null", "", {}},
      {"fenced", std::string("```json\n") + kVerdict + "\n```",
       parseError + "invalid character '`' at offset 0"},
      {"prose before", std::string("Sure! ") + kVerdict, parseError},
      {"prose after", std::string(kVerdict) + " Hope this helps.", parseError},
      {"cut short", std::string(kVerdict).substr(0, 40), parseError},
      {"empty content", "", parseError + "unexpected end of JSON input"},
      {"array", "[]", parseError},
      {"string", R"("apply")", parseError},
      {"fractional score", R"({"confidence_score":92.5})", parseError},
      {"score with exponent", R"({"confidence_score":8.5e1})", parseError},
      {"score with zero fraction", R"({"confidence_score":85.0})", parseError},
      {"quoted score", R"({"confidence_score":"85"})", parseError},
      {"score beyond a double", R"({"confidence_score":1e400})",
       parseError +
           "field confidence_score of JobAnalysisResult: cannot decode number 1e400 into int64"},
      {"NUL byte, then text", kVerdict + std::string("\0 x", 3),
       parseError + "invalid character byte 0x00 at offset " +
           std::to_string(std::string_view(kVerdict).size())},
      {"lone surrogate escape", R"({"summary":"ok \ud83d"})", "", {.Summary = "ok \xEF\xBF\xBD"}},
      {"huge number in an unknown member",
       R"({"weight":-1e400,"summary":"s"})",
       "",
       {.Summary = "s"}},
      {"skills as text", R"({"matching_skills":"Go"})", parseError},
      {"skills with a number", R"({"missing_skills":["Go",1]})", parseError},
      {"summary as object", R"({"summary":{}})", parseError},
      {"score out of range kept", R"({"confidence_score":150})", "", {.ConfidenceScore = 150}},
      {"negative score kept", R"({"confidence_score":-5})", "", {.ConfidenceScore = -5}},
      {"unasked recommendation kept",
       R"({"recommendation":"maybe"})",
       "",
       {.Recommendation = "maybe"}},
      {"keys ignoring case",
       R"({"Recommendation":"apply","CONFIDENCE_SCORE":7,"confidenceScore":9})",
       "",
       {.Recommendation = "apply", .ConfidenceScore = 7}},
      {"unknown member, no summary",
       R"({"verdict":"yes","experience_match":"poor"})",
       "",
       {.ExperienceMatch = "poor"}},
      {"null members leave fields empty",
       R"({"summary":null,"matching_skills":null,"confidence_score":null})",
       "",
       {}},
      {"repeated key, later wins unless null",
       R"({"summary":"a","summary":"b","recommendation":"x","recommendation":null})",
       "",
       {.Recommendation = "x", .Summary = "b"}},
  };

  ChatServer server;
  OpenRouterService service("m", "k", server.URL());
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply(200, replyWithContent(c.content));
    auto verdict = service.AnalyzeJobDescription("cv", {});
    // Errors are matched by their beginning, so a case giving only the shared prefix leaves the
    // decoder's wording open.
    if (!c.error.empty()) {
      ASSERT_FALSE(verdict);
      EXPECT_TRUE(verdict.error().message().starts_with(c.error)) << verdict.error().message();
      // An error holds no verdict, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_EQ(verdict->Recommendation, c.want.Recommendation);
    EXPECT_EQ(verdict->ConfidenceScore, c.want.ConfidenceScore);
    EXPECT_EQ(verdict->MatchingSkills, c.want.MatchingSkills);
    EXPECT_EQ(verdict->MissingSkills, c.want.MissingSkills);
    EXPECT_EQ(verdict->ExperienceMatch, c.want.ExperienceMatch);
    EXPECT_EQ(verdict->Summary, c.want.Summary);
    EXPECT_EQ(verdict->ImprovementSuggestions, c.want.ImprovementSuggestions);
  }
}

// Keys that match only ignoring case match in any script, by Unicode
// simple case folding, not A-Z alone.
TEST(DecodeVerdictTest, KeysMatchIgnoringCaseInEveryScript) {
  auto verdict = DecodeVerdict(
      "{\"RECOMMENDATION\": \"apply\", \"confidence_\u017Fcore\": 81,"
      " \"\u017FUMMARY\": \"long s\", \"experience_match\u212A\": \"none\","
      " \"Missing_Skills\": [\"Go\"]}");
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_EQ(verdict->Recommendation, "apply");
  EXPECT_EQ(verdict->ConfidenceScore, 81);
  EXPECT_EQ(verdict->Summary, "long s");
  EXPECT_EQ(verdict->ExperienceMatch, "");  // an extra letter is another key
  EXPECT_EQ(verdict->MissingSkills, std::vector<std::string>{"Go"});
}

// The shape of the body decides the text even under a failing status: "{}" with 500 reports
// missing choices, not the status. In the last case the second choice, "null", would decode as an
// empty verdict, so the failure proves that the first one was read.
TEST(OpenRouterServiceTest, ReportsFailuresOfTheExchangeAndTheReply) {
  const struct {
    std::string name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"refusal", 401, R"({"error":{"code":401,"message":"User not found."}})",
       "failed to execute completion: request failed with status code 401: "
       "User not found."},
      {"undecodable reply", 502, "<html>Bad gateway</html>",
       "failed to execute completion: failed to decode response: "},
      {"no choices", 200, R"({"id":"gen-1","choices":[]})",
       "no response choices received from API"},
      {"no choices member", 500, "{}", "no response choices received from API"},
      {"only the first choice counts", 200,
       R"({"choices":[{"message":{"content":"oops"}},{"message":{"content":"null"}}]})",
       "failed to parse JSON response: "},
  };

  ChatServer server;
  // A long, distinctive key, because the search below would find a key like "k" in ordinary error
  // text.
  OpenRouterService service("m", "sk-secret-key", server.URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply(c.status, c.body);
    auto verdict = service.AnalyzeJobDescription("cv", {});
    ASSERT_FALSE(verdict);
    const std::string& msg = verdict.error().message();
    EXPECT_TRUE(msg.starts_with(c.error)) << msg;
    // Error messages are logged before each retry, so the API key must not appear in them.
    EXPECT_EQ(msg.find("sk-secret-key"), std::string::npos);
  }
}

// The request body for `format`, compared whole: the response format comes
// after the model, and nothing else changes.
TEST(OpenRouterServiceTest, AsksForEachResponseFormat) {
  // Must match the sent schema byte for byte, so a new verdict field has to be added under both
  // properties and required. The 0 to 100 limits only ask the model; the decoder still keeps a
  // score of 150.
  const std::string kSchema =
      R"({"type":"object","properties":{)"
      R"("recommendation":{"type":"string","enum":["apply","do_not_apply"]},)"
      R"("confidence_score":{"type":"integer","minimum":0,"maximum":100},)"
      R"("matching_skills":{"type":"array","items":{"type":"string"}},)"
      R"("missing_skills":{"type":"array","items":{"type":"string"}},)"
      R"("experience_match":{"type":"string","enum":["excellent","good","fair","poor"]},)"
      R"("summary":{"type":"string"},)"
      R"("improvement_suggestions":{"type":"array","items":{"type":"string"}}},)"
      R"("required":["recommendation","confidence_score","matching_skills","missing_skills",)"
      R"("experience_match","summary","improvement_suggestions"],)"
      R"("additionalProperties":false})";
  const struct {
    infrastructure::ResponseFormat format;
    // Includes the request's closing brace. For the schema, the three braces close json_schema,
    // response_format and the request.
    std::string tail;  // what follows the model
  } cases[] = {
      {infrastructure::ResponseFormat::kNone, "}"},
      {infrastructure::ResponseFormat::kJSONObject,
       R"(,"response_format":{"type":"json_object"}})"},
      {infrastructure::ResponseFormat::kJSONSchema,
       R"(,"response_format":{"type":"json_schema","json_schema":{"name":"job_fit_verdict",)"
       R"("strict":true,"schema":)" +
           kSchema + "}}}"},
  };
  ChatServer server;
  server.Reply(200, replyWithContent(kVerdict));
  const domain::JobDescription job{7, "Build services.", {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    OpenRouterService service("vendor/m", "k", server.URL(), {.responseFormat = c.format});
    ASSERT_TRUE(service.AnalyzeJobDescription("My CV", job));

    std::string want = R"({"messages":[{"role":"system","content":)";
    common::json::AppendString(want, kSystemMessage);
    want += R"(},{"role":"user","content":)";
    common::json::AppendString(want, BuildUserPrompt("My CV", job.Description, job.Criteria));
    want += R"(}],"model":"vendor/m")" + c.tail;
    EXPECT_EQ(server.Requests().back().body, want);
  }
  // The schema is valid JSON as sent.
  EXPECT_TRUE(common::json::Parse(kSchema));
}

TEST(OpenRouterServiceTest, AcceptsFencedVerdictsOnlyWhenAsked) {
  // The backticks inside the summary catch an unwrapper that stops at the first closing fence it
  // meets: it would cut the verdict in the middle of a string.
  const std::string v = R"({"recommendation":"apply","summary":"a ``` b"})";
  const struct {
    std::string name;
    std::string content;
    bool acceptedWhenOn;  // off, only a bare object is accepted
  } cases[] = {
      {"bare object", v, true},
      {"fence with a language word", "```json\n" + v + "\n```", true},
      {"fence without a word", "```\n" + v + "\n```", true},
      {"fence on one line", "```" + v + "```", true},
      {"blanks around", " \n\t```JSON \r\n" + v + "\r\n```\n\n ", true},
      {"fences inside the JSON strings only", R"({"summary":"```json x```"})", true},
      {"unclosed fence", "```json\n" + v, false},
      {"text before the fence", "Here:\n```json\n" + v + "\n```", false},
      {"text after the fence", "```json\n" + v + "\n```\nDone.", false},
      {"two words after the fence", "```json please\n" + v + "\n```", false},
      {"empty fence", "``````", false},
  };
  ChatServer server;
  OpenRouterService plain("m", "k", server.URL());
  OpenRouterService lenient("m", "k", server.URL(), {.acceptFencedJSON = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply(200, replyWithContent(c.content));
    // Without the option, a case passes exactly when its content starts with a brace. This holds
    // because each such row is a complete bare object; a broken one added to the table would need
    // its own flag.
    const bool bare = c.content.starts_with("{");
    auto off = plain.AnalyzeJobDescription("cv", {});
    EXPECT_EQ(off.has_value(), bare);
    if (!off) {
      EXPECT_TRUE(off.error().message().starts_with("failed to parse JSON response: "));
    }
    // Same answer as for the call above; the two services differ only in acceptFencedJSON.
    auto on = lenient.AnalyzeJobDescription("cv", {});
    ASSERT_EQ(on.has_value(), c.acceptedWhenOn) << (on ? "" : on.error().message());
    // Skips the row whose only fences are inside its own summary: it does not contain `v`, so
    // these values do not apply to it.
    if (on && c.content.find(v) != std::string::npos) {
      EXPECT_EQ(on->Summary, "a ``` b");
      EXPECT_EQ(on->Recommendation, "apply");
    }
  }
}

// Usage is summed over the posting's requests; a request that got no
// readable reply counts as a request only.
TEST(OpenRouterServiceTest, ReportsUsageAndCostOverEveryAttempt) {
  const std::string withCost =
      R"(,"usage":{"prompt_tokens":700,"completion_tokens":120,"total_tokens":820,)"
      R"("cost":0.00125})";
  const std::string withoutCost =
      R"(,"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12})";
  // Drops the reply's final brace, adds `usage` (which brings its own leading comma) and closes
  // the object again. With an empty `usage` the reply comes back unchanged.
  auto body = [&](const std::string& content, const std::string& usage) {
    std::string b = replyWithContent(content);
    return b.substr(0, b.size() - 1) + usage + "}";
  };
  // The summed case adds 700+10, 120+2 and 820+12 tokens. Its cost is that of the one reply that
  // gave any, and a later reply without a cost does not turn the sum into "unknown". A usage
  // object whose cost is unreadable still counts as reported, with zero tokens.
  const struct {
    std::string name;
    std::vector<std::string> replies;  // in order; the last has the verdict
    std::string usage;                 // FormatUsage, or "" when none reported
  } cases[] = {
      {"one reply with cost",
       {body(kVerdict, withCost)},
       "prompt_tokens=700, completion_tokens=120, total_tokens=820, cost=0.001250"},
      {"without cost",
       {body(kVerdict, withoutCost)},
       "prompt_tokens=10, completion_tokens=2, total_tokens=12, cost=unknown"},
      {"without usage", {body(kVerdict, "")}, ""},
      {"null usage", {body(kVerdict, R"(,"usage":null)")}, ""},
      {"cost that is not a number",
       {body(kVerdict, R"(,"usage":{"cost":"0.1"})")},
       "prompt_tokens=0, completion_tokens=0, total_tokens=0, cost=unknown"},
      {"summed over a failed attempt",
       {"not json", body("Sure!", withCost), body(kVerdict, withoutCost)},
       "prompt_tokens=710, completion_tokens=122, total_tokens=832, cost=0.001250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by shared_ptr so that copies of the handler advance the same counter.
    auto next = std::make_shared<std::size_t>(0);
    // Answers by request order. Each list must end with a decodable verdict, which stops the
    // retries before the index can pass the end.
    ChatServer server([&, next](const fitsweep_testing::HttpRequest&) {
      return fitsweep_testing::HttpReply{.body = c.replies[(*next)++]};
    });
    // Three retries allow four requests; the longest case needs three.
    AssessmentOptions options{.maxRetries = 3};
    // Continues at once instead of waiting. Otherwise the summed case would sit through two
    // back-offs, of 0.5 to 1 s and 1 to 2 s.
    options.waits.after = [](std::chrono::nanoseconds, std::function<void()> then) { then(); };
    OpenRouterService service("m", "k", server.URL(), options);
    AssessmentReport report;
    ASSERT_TRUE(service.AnalyzeJobDescription("cv", {}, &report));
    // Counts the "not json" answer too, although it added no tokens.
    EXPECT_EQ(report.usage.requests, static_cast<long>(c.replies.size()));
    EXPECT_EQ(report.usage.reported > 0, !c.usage.empty());
    if (!c.usage.empty()) {
      EXPECT_EQ(FormatUsage(report.usage), c.usage);
    }
  }
}

}  // namespace
}  // namespace services
