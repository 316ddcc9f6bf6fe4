// End-to-end runs of the built command through what real chat services do:
// a refused account, failures that pass when tried again, a request rate
// limit, and the settings for the reply's form, fenced verdicts and usage.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/must.h"
#include "tests/e2e/command_test.h"
#include "tests/standin/chat_standin.h"

namespace e2e {
namespace {

using fitsweep_testing::HttpReply;
using fitsweep_testing::HttpRequest;
using fitsweep_testing::Must;
using Statuses = std::map<long, long>;

class RepliesTest : public CommandTest {
 protected:
  Env FullEnv() { return RunEnv(*db_, BrokerURL(), chat_.URL()); }
  long AddJob(const std::string& description) {
    return Must(db_->AddJob("job", description.c_str(), "NULL", 0));
  }

  std::unique_ptr<TestDatabase> db_ = SharedDatabase();
  ChatServer chat_{standin::Answer};
};

// A refused key or account stops the run: what was done stays done, the
// refused posting and the later ones stay pending, and nothing more is
// asked. A 403 is about the posting and keeps the usual handling.
TEST_F(RepliesTest, AccountRefusalStopsTheRunAndLosesNothing) {
  const struct {
    const char* marker;
    std::string error;
  } cases[] = {
      {"[standin:refuse]", "request failed with status code 401: No auth credentials found"},
      {"[standin:status=402]", "request failed with status code 402: Refused with status 402"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    db_ = SharedDatabase();
    const std::size_t asked = chat_.Requests().size();
    const long first = AddJob("C++ [standin:score=60]");
    const long flagged = AddJob("Flagged [standin:status=403]");
    const long refused = AddJob(std::string("Refused ") + c.marker);
    const long later = AddJob("Linux [standin:score=60]");
    Env env = FullEnv();
    env["FITSWEEP_MAX_RETRIES"] = "3";  // a refusal is never retried

    const Lines lines = RunFitsweep(env, 1);

    EXPECT_EQ(lines, Concat({kNoEnvFiles,
                             kStart,
                             {"Found 4 jobs to analyze"},
                             Assessed(first, 60),
                             {"Error analyzing job " + std::to_string(flagged) +
                                  ": failed to execute completion: request failed with status "
                                  "code 403: Refused with status 403",
                              "Error analyzing jobs: failed to execute completion: " + c.error}}));
    EXPECT_EQ(Must(db_->Statuses()),
              (Statuses{{first, 1}, {flagged, 2}, {refused, 0}, {later, 0}}));
    EXPECT_EQ(chat_.Requests().size() - asked, 3u);
  }
}

// Postings in flight when the refusal comes, waiting a minute to try
// again (Retry-After: 60), send nothing more: their waits end with the
// refusal and they stay pending, as the refused one does.
TEST_F(RepliesTest, AccountRefusalEndsTheWaitsOfEveryPostingInFlight) {
  chat_.Handle([](const HttpRequest& request) {
    if (request.body.find("[busy]") == std::string::npos) return standin::Answer(request);
    return HttpReply{.status = 503,
                     .body = R"({"error":{"code":503,"message":"Busy"}})",
                     .headers = {{"Retry-After", "60"}}};
  });
  const long busy = AddJob("C++ [busy]");
  const long alsoBusy = AddJob("Linux [busy]");
  const long refused = AddJob("Refused [standin:refuse]");
  Env env = FullEnv();
  env["FITSWEEP_CONCURRENCY"] = "3";
  env["FITSWEEP_MAX_RETRIES"] = "3";

  const Lines lines = RunFitsweep(env, 1);

  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Error analyzing jobs: failed to execute completion: request failed with status code "
            "401: No auth credentials found");
  // Whichever went first, no posting was asked twice.
  std::set<std::string> asked;
  for (const auto& request : chat_.Requests()) {
    EXPECT_TRUE(asked.insert(request.body).second) << "asked again: " << request.body;
  }
  EXPECT_GE(asked.size(), 1u);
  EXPECT_EQ(Must(db_->Statuses()), (Statuses{{busy, 0}, {alsoBusy, 0}, {refused, 0}}));
}

// Request starts are spaced 0.5 s apart at 120 a minute, counting retries
// and every posting in flight; each retry's line is part of its posting's
// block. Measured on the requests' arrival, which adds the time each
// request spends between its start and the wire (more on a loaded machine):
// that much is allowed.
TEST_F(RepliesTest, RateLimitSpacesEveryRequestStart) {
  std::mutex mu;
  std::set<std::string> failedOnce;
  chat_.Handle([&](const HttpRequest& request) {
    {
      std::lock_guard lock(mu);
      if (request.body.find("[flaky]") != std::string::npos &&
          failedOnce.insert(request.body).second) {
        return HttpReply{.status = 503,
                         .body = R"({"error":{"code":503,"message":"Overloaded"}})",
                         .headers = {{"Retry-After", "0"}}};
      }
    }
    return standin::Answer(request);
  });
  std::vector<long> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(AddJob("Posting " + std::to_string(i) + ": C++ [standin:score=60]" +
                         (i % 4 == 1 ? " [flaky]" : "")));
  }
  Env env = FullEnv();
  env["FITSWEEP_MAX_RPM"] = "120";
  env["FITSWEEP_CONCURRENCY"] = "4";
  env["FITSWEEP_MAX_RETRIES"] = "1";

  const Lines lines = RunFitsweep(env, 0);

  const auto requests = chat_.Requests();
  ASSERT_EQ(requests.size(), 10u);
  constexpr auto kJitter = std::chrono::milliseconds(50);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].arrived - requests[i - 1].arrived,
              std::chrono::milliseconds(500) - kJitter)
        << "request " << i << ": "
        << std::chrono::duration_cast<std::chrono::microseconds>(requests[i].arrived -
                                                                 requests[i - 1].arrived)
               .count()
        << " us";
  }
  EXPECT_GE(requests.back().arrived - requests.front().arrived,
            std::chrono::milliseconds(4500) - kJitter);

  int retried = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("Retrying job ")) continue;
    ++retried;
    const std::string id = lines[i].substr(13, lines[i].find(' ', 13) - 13);
    EXPECT_EQ(lines[i], "Retrying job " + id +
                            " in 0.0s (retry 1/1): failed to execute completion: request failed "
                            "with status code 503: Overloaded");
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i + 1], "Analysis result for job " + id + ": Recommendation=apply, Score=60");
  }
  EXPECT_EQ(retried, 2);
  Statuses want;
  for (long id : ids) want[id] = 1;
  EXPECT_EQ(Must(db_->Statuses()), want);
}

// The reply settings together: the request asks for the verdict's schema, a
// fenced verdict is accepted, and usage is logged per posting and in total.
TEST_F(RepliesTest, ReplySettingsShapeTheRequestAndTheLog) {
  const long fenced = AddJob("Fenced [standin:fence] [standin:score=80]");
  const long plain = AddJob("Plain [standin:score=40]");
  Env env = FullEnv();
  env["FITSWEEP_RESPONSE_FORMAT"] = "json_schema";
  env["FITSWEEP_ACCEPT_FENCED_JSON"] = "true";
  env["FITSWEEP_LOG_USAGE"] = "YES";

  const Lines lines = RunFitsweep(env, 0);

  auto usage = [](long id) {
    return "Usage for job " + std::to_string(id) +
           ": prompt_tokens=700, completion_tokens=120, total_tokens=820, cost=unknown";
  };
  const std::string p = std::to_string(plain);
  EXPECT_EQ(lines,
            Concat({kNoEnvFiles,
                    kStart,
                    {"Found 2 jobs to analyze"},
                    {"Analysis result for job " + std::to_string(fenced) +
                         ": Recommendation=apply, Score=80",
                     usage(fenced), Published(fenced),
                     "Successfully analyzed job " + std::to_string(fenced)},
                    {"Analysis result for job " + p + ": Recommendation=do_not_apply, Score=40",
                     usage(plain), Published(plain), "Successfully analyzed job " + p},
                    {"Usage in total: requests=2, prompt_tokens=1400, "
                     "completion_tokens=240, total_tokens=1640, cost=unknown",
                     "Job analysis completed successfully"}}));
  EXPECT_EQ(Must(db_->Statuses()), (Statuses{{fenced, 1}, {plain, 1}}));
  const auto body = nlohmann::json::parse(chat_.Requests().at(0).body);
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "job_fit_verdict");
}

// A value a setting doesn't allow stops the command before it connects to
// anything.
TEST_F(RepliesTest, InvalidSettingsStopBeforeConnecting) {
  const long id = AddJob("Never read");
  const struct {
    const char* name;
    const char* value;
    const char* allowed;
  } cases[] = {
      {"FITSWEEP_MAX_RETRIES", "11", "must be a whole number from 0 to 10"},
      {"FITSWEEP_MAX_RPM", "-1", "must be a whole number from 0 to 100000"},
      {"FITSWEEP_RESPONSE_FORMAT", "text", "must be one of json_object, json_schema"},
      {"FITSWEEP_ACCEPT_FENCED_JSON", "maybe", "must be one of 1, true, yes, 0, false, no"},
      {"FITSWEEP_LOG_USAGE", "on", "must be one of 1, true, yes, 0, false, no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = FullEnv();
    env[c.name] = c.value;
    EXPECT_EQ(RunFitsweep(env, 1),
              Concat({kNoEnvFiles,
                      {std::string("Invalid ") + c.name + " \"" + c.value + "\": " + c.allowed}}));
  }
  EXPECT_TRUE(chat_.Requests().empty());
  EXPECT_EQ(Must(db_->Statuses()), (Statuses{{id, 0}}));
}

}  // namespace
}  // namespace e2e
