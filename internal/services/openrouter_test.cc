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

TEST(PromptTest, FixedTextsHaveTheirExactLengths) {
  EXPECT_EQ(kUserPromptTemplate.size(), 1160u);
  EXPECT_TRUE(kUserPromptTemplate.ends_with("\t}"));
  EXPECT_EQ(kSystemMessage.size(), 227u);
  // The three two-byte placeholders give way to nothing and "map[]".
  EXPECT_EQ(BuildUserPrompt("", "", {}).size(), 1160u - 6u + 5u);
}

TEST(PromptTest, BuildsThePromptByteForByte) {
  const std::string cv = "Jane Doe\nGo, C++ and PostgreSQL.\n";
  const std::string description = "Backend engineer (remote). 100% \"real\" work; %s stays.";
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
  common::json::AppendString(body, content);
  body += R"(}}]})";
  return body;
}

constexpr char kVerdict[] = R"({"recommendation":"apply","confidence_score":85,)"
                            R"("matching_skills":["Go","SQL"],"missing_skills":["Rust"],)"
                            R"("experience_match":"good","summary":"Fits.",)"
                            R"("improvement_suggestions":["Learn Rust"]})";

TEST(OpenRouterServiceTest, SendsSystemMessagePromptAndModel) {
  ChatServer server;
  server.Reply(200, replyWithContent(kVerdict));
  domain::JobDescription job{7, "Build services.", {{"seniority", "Senior"}}};

  // An empty model is still sent as the model identifier.
  OpenRouterService service("", "sk-key", server.URL());
  auto verdict = service.AnalyzeJobDescription("My CV", job);

  ASSERT_TRUE(verdict) << verdict.error().message();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer sk-key");
  std::string want = R"({"messages":[{"role":"system","content":)";
  common::json::AppendString(want, kSystemMessage);
  want += R"(},{"role":"user","content":)";
  common::json::AppendString(want, BuildUserPrompt("My CV", job.Description, job.Criteria));
  want += R"(}],"model":""})";
  EXPECT_EQ(requests[0].body, want);
}

// How one answer of the model ends.
struct VerdictCase {
  std::string name;
  std::string content;
  std::string error;  // the start of the error's text; empty: success
  JobAnalysisResult want = {};
};

TEST(OpenRouterServiceTest, DecodesTheVerdict) {
  const std::string parseError = "failed to parse JSON response: ";
  const JobAnalysisResult full{"apply", 85,      {"Go", "SQL"}, {"Rust"},
                               "good",  "Fits.", {"Learn Rust"}};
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
    if (!c.error.empty()) {
      ASSERT_FALSE(verdict);
      EXPECT_TRUE(verdict.error().message().starts_with(c.error)) << verdict.error().message();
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
  OpenRouterService service("m", "sk-secret-key", server.URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply(c.status, c.body);
    auto verdict = service.AnalyzeJobDescription("cv", {});
    ASSERT_FALSE(verdict);
    const std::string& msg = verdict.error().message();
    EXPECT_TRUE(msg.starts_with(c.error)) << msg;
    EXPECT_EQ(msg.find("sk-secret-key"), std::string::npos);
  }
}

}  // namespace
}  // namespace services
