// Retries of failed chat replies, their waits, and the request rate limit.
// Time is faked: waits go through the injected timer, so no test sleeps.
#include "internal/services/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "internal/services/openrouter.h"
#include "internal/services/request_pacer.h"
#include "testing/chat_server.h"
#include "testing/log_capture.h"

namespace services {
namespace {

using namespace std::chrono_literals;
using fitsweep_testing::ChatServer;
using fitsweep_testing::HttpReply;
using fitsweep_testing::HttpRequest;
using fitsweep_testing::LogCapture;
using std::chrono::nanoseconds;
using Lines = std::vector<std::string>;

// 2026-03-01 12:00:00 UTC, a Sunday: the fake wall clock's start.
const std::chrono::system_clock::time_point kWallStart =
    std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;

// Time that passes only when the code under test waits: a wait ends at
// once, having moved the clock on.
class FakeTime {
 public:
  // Hooks over this fake time; every jitter draw gives `jitter`.
  WaitHooks Hooks(double jitter = 0.8) {
    return {
        .now = [this] { return std::chrono::steady_clock::time_point(elapsed()); },
        .wallNow =
            [this] {
              return kWallStart + std::chrono::duration_cast<std::chrono::microseconds>(elapsed());
            },
        .after =
            [this](nanoseconds d, std::function<void()> then) {
              {
                std::lock_guard lock(mu_);
                pauses_.push_back(d);
                elapsed_ += d;
              }
              then();
            },
        .jitter = [jitter] { return jitter; },
    };
  }

  std::vector<nanoseconds> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  nanoseconds elapsed() {
    std::lock_guard lock(mu_);
    return elapsed_;
  }

 private:
  std::mutex mu_;
  nanoseconds elapsed_{0};
  std::vector<nanoseconds> pauses_;
};

TEST(RetryWaitTest, BackOffDoublesUpToAMinuteScaledByTheRandomFactor) {
  const int base[] = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60};
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    const nanoseconds full = std::chrono::seconds(base[k - 1]);
    EXPECT_EQ(RetryWait(k, 1.0, std::nullopt), full);
    EXPECT_EQ(RetryWait(k, 0.5, std::nullopt), full / 2);
  }
  // A Retry-After wins over the back-off, within its bounds.
  EXPECT_EQ(RetryWait(1, 0.5, 7s), 7s);
  EXPECT_EQ(RetryWait(1, 0.5, 3600s), 60s);
  EXPECT_EQ(RetryWait(9, 0.5, -5s), 0s);

  // The real random factor stays between its bounds.
  const WaitHooks real = RealWaitHooks();
  double lowest = 1, highest = 0;
  for (int i = 0; i < 10000; ++i) {
    const double j = real.jitter();
    lowest = std::min(lowest, j);
    highest = std::max(highest, j);
  }
  EXPECT_GE(lowest, 0.5);
  EXPECT_LE(highest, 1.0);
  EXPECT_LT(lowest, 0.55);  // spread, not a constant
  EXPECT_GT(highest, 0.95);
}

TEST(RetryWaitTest, ReadsRetryAfterAsSecondsOrADate) {
  const struct {
    const char* value;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"0", 0s},
      {"7", 7s},
      {"60", 60s},
      {"61", 60s},
      {"86400", 60s},
      {"99999999999999999999999", 60s},
      {"Sun, 01 Mar 2026 12:00:12 GMT", 12s},
      {"Sunday, 01-Mar-26 12:00:12 GMT", 12s},
      {"Sun Mar  1 12:00:12 2026", 12s},
      {"Mon, 02 Mar 2026 12:00:00 GMT", 60s},  // a day ahead
      {"Sat, 28 Feb 2026 12:00:00 GMT", 0s},   // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 01 Mar 2026 12:00:12", std::nullopt},  // no zone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, kWallStart), c.want) << c.value;
  }
}

TEST(RequestPacerTest, SpacesStartsEvenFromManyThreads) {
  FakeTime time;
  RequestPacer pacer(120, time.Hooks());
  // Twenty requests at once from four threads start half a second apart.
  std::mutex mu;
  std::vector<nanoseconds> waits;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const nanoseconds wait = pacer.Reserve();
        std::lock_guard lock(mu);
        waits.push_back(wait);
      }
    });
  }
  threads.clear();
  std::sort(waits.begin(), waits.end());
  ASSERT_EQ(waits.size(), 20u);
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], i * 500ms);

  // After a quiet spell the next request starts at once, and the one after
  // it waits its turn again.
  time.Hooks().after(20s, [] {});
  EXPECT_EQ(pacer.Reserve(), 0ns);
  EXPECT_EQ(pacer.Reserve(), 500ms);
}

// A reply with a verdict.
HttpReply okReply() {
  std::string body = R"({"choices":[{"message":{"content":)";
  common::json::AppendString(body, R"({"recommendation":"apply","confidence_score":70})");
  return {.body = body + "}}]}"};
}

// A reply with `status` and the service's error object.
HttpReply errorReply(int status, const std::string& message) {
  return {.status = status,
          .body = R"({"error":{"code":)" + std::to_string(status) + R"(,"message":")" + message +
                  R"("}})"};
}

// Answers with `first` for the first `failures` requests, then with a
// verdict.
ChatServer::Handler failingFirst(HttpReply first, int failures = 1) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](const HttpRequest&) { return (*count)++ < failures ? first : okReply(); };
}

const domain::JobDescription kJob{.JobID = 42, .Description = "C++", .Criteria = {}};

AssessmentOptions withRetries(int maxRetries, FakeTime& time, double jitter = 0.8) {
  return {.maxRetries = maxRetries, .waits = time.Hooks(jitter), .timeout = 2s};
}

TEST(OpenRouterRetryTest, EachRetriedFailureIsSentAgainAfterItsWait) {
  const std::string completion = "failed to execute completion: ";
  const struct {
    std::string name;
    HttpReply reply;
    std::string error;  // the start of the error in the Retrying line
    nanoseconds wait = 800ms;
  } cases[] = {
      {"connection reset", {.reset = true}, completion + "failed to send request: "},
      {"time limit", {.body = "{}", .hold = true}, completion + "failed to send request: "},
      {"body cut short",
       {.body = std::string(100, ' '), .cutAfter = 10},
       completion + "failed to read response body: "},
      {"408", errorReply(408, "Timeout"), completion + "request failed with status code 408: "},
      {"429", errorReply(429, "Rate limit exceeded"),
       completion + "request failed with status code 429: Rate limit exceeded"},
      {"500", errorReply(500, "Internal"), completion + "request failed with status code 500: "},
      {"502 page",
       {.status = 502, .body = "<html>Bad gateway</html>", .contentType = "text/html"},
       completion + "failed to decode response: "},
      {"503", errorReply(503, "Unavailable"), completion + "request failed with status code 503: "},
      {"504", errorReply(504, "Gateway"), completion + "request failed with status code 504: "},
      {"200 not JSON", {.body = "Internal error"}, completion + "failed to decode response: "},
      {"200 with an error object", errorReply(200, "Provider returned error"),
       completion + "request failed with status code 200: Provider returned error"},
      {"200 without choices",
       {.body = R"({"choices":[]})"},
       "no response choices received from API"},
      {"200 without content",
       {.body = R"({"choices":[{"message":{"role":"assistant"}}]})"},
       "failed to parse JSON response: unexpected end of JSON input"},
      {"200 with a bad verdict",
       {.body = R"({"choices":[{"message":{"content":"{\"confidence_score\":92.5}"}}]})"},
       "failed to parse JSON response: "},
      {"Retry-After seconds",
       {.status = 429, .body = "{}", .headers = {{"Retry-After", "7"}}},
       "no response choices received from API",
       7s},
      {"Retry-After date",
       {.status = 503, .body = "{}", .headers = {{"Retry-After", "Sun, 01 Mar 2026 12:00:12 GMT"}}},
       "no response choices received from API",
       12s},
      {"Retry-After of a day",
       {.status = 503, .body = "{}", .headers = {{"retry-after", "86400"}}},
       "no response choices received from API",
       60s},
      {"Retry-After unreadable",
       {.status = 503, .body = "{}", .headers = {{"Retry-After", "later"}}},
       "no response choices received from API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatServer server(failingFirst(c.reply));
    FakeTime time;
    AssessmentOptions options = withRetries(2, time);
    if (c.reply.hold) options.timeout = 300ms;
    OpenRouterService service("m", "k", server.URL(), options);
    LogCapture log;
    AssessmentReport report;

    auto verdict = service.AnalyzeJobDescription("cv", kJob, &report);

    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_EQ(verdict->ConfidenceScore, 70);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(time.Pauses(), std::vector<nanoseconds>{c.wait});
    const Lines lines = log.Messages();
    ASSERT_EQ(lines.size(), 1u);
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(c.wait).count());
    const std::string head = "Retrying job 42 in " + std::string(seconds) + "s (retry 1/2): ";
    EXPECT_TRUE(lines[0].starts_with(head + c.error)) << lines[0];
    EXPECT_EQ(report.retries, 1);
    EXPECT_EQ(report.usage.requests, 2);
    server.Release();
  }
}

TEST(OpenRouterRetryTest, OtherStatusesAndAccountRefusalsFailAtOnce) {
  const struct {
    int status;
    bool account;
  } cases[] = {{400, false}, {401, true},  {402, true},  {403, false},
               {404, false}, {422, false}, {501, false}, {505, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ChatServer server(failingFirst(errorReply(c.status, "No"), 100));
    FakeTime time;
    OpenRouterService service("m", "k", server.URL(), withRetries(3, time));
    LogCapture log;
    AssessmentReport report;

    auto verdict = service.AnalyzeJobDescription("cv", kJob, &report);

    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message(),
              "failed to execute completion: request failed with "
              "status code " +
                  std::to_string(c.status) + ": No");
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE(time.Pauses().empty());
    EXPECT_EQ(verdict.error().code() == common::ErrorCode::kAccountRefused, c.account);
  }
  // A refusal of the account is known by its kind whatever the body says.
  ChatServer page(failingFirst({.status = 401, .body = "<html>401</html>"}, 100));
  FakeTime time;
  AssessmentReport report;
  auto verdict = OpenRouterService("m", "k", page.URL(), withRetries(3, time))
                     .AnalyzeJobDescription("cv", kJob, &report);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().code(), common::ErrorCode::kAccountRefused);
  EXPECT_EQ(page.Requests().size(), 1u);
}

TEST(OpenRouterRetryTest, ExhaustedRetriesEndWithTheLastError) {
  ChatServer server(failingFirst(errorReply(503, "Unavailable"), 100));
  FakeTime time;
  OpenRouterService service("m", "k", server.URL(), withRetries(10, time, 1.0));
  LogCapture log;
  AssessmentReport report;

  auto verdict = service.AnalyzeJobDescription("cv", kJob, &report);

  ASSERT_FALSE(verdict);
  const std::string error =
      "failed to execute completion: request failed with status code 503: Unavailable";
  EXPECT_EQ(verdict.error().message(), error);
  EXPECT_EQ(server.Requests().size(), 11u);
  EXPECT_EQ(report.retries, 10);
  EXPECT_EQ(time.Pauses(),
            (std::vector<nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s}));
  const Lines lines = log.Messages();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Retrying job 42 in 1.0s (retry 1/10): " + error);
  EXPECT_EQ(lines[6], "Retrying job 42 in 60.0s (retry 7/10): " + error);
  EXPECT_EQ(lines[9], "Retrying job 42 in 60.0s (retry 10/10): " + error);

  // Without retries (the default) one request is all.
  OpenRouterService once("m", "k", server.URL());
  ASSERT_FALSE(once.AnalyzeJobDescription("cv", kJob));
  EXPECT_EQ(server.Requests().size(), 12u);
}

// Retries wait for their slot like every other request.
TEST(OpenRouterRetryTest, RetriesCountAgainstTheRateLimit) {
  ChatServer server(failingFirst(errorReply(429, "Slow down"), 2));
  FakeTime time;
  AssessmentOptions options = withRetries(2, time);
  options.pacer = std::make_shared<RequestPacer>(6, time.Hooks());  // one per 10 s
  OpenRouterService service("m", "k", server.URL(), options);

  ASSERT_TRUE(service.AnalyzeJobDescription("cv", kJob));

  // Back-off 0.8 s, then the rest of the 10 s slot; 1.6 s, then the rest.
  EXPECT_EQ(time.Pauses(), (std::vector<nanoseconds>{800ms, 9200ms, 1600ms, 8400ms}));
  EXPECT_EQ(server.Requests().size(), 3u);
}

// Once a reply has refused the account, no request of the run starts: a
// posting waiting for a back-off or for its rate-limit slot stops waiting at
// once and sends nothing, and so does a posting that comes later. The waits
// are real (a minute each) and end only through the stop.
TEST(AccountStopTest, NoRequestStartsAfterARefusalAndWaitsEndAtOnce) {
  const std::string stopped =
      "failed to execute completion: request failed with status code 401: Revoked";
  const domain::JobDescription refused{.JobID = 1, .Description = "[refuse]", .Criteria = {}};
  const domain::JobDescription busy{.JobID = 2, .Description = "[busy]", .Criteria = {}};

  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "waiting for the rate limit" : "waiting for a back-off");
    // With a pacer the refusal is held until the other posting waits for
    // its slot; without, the other posting waits for its back-off first.
    ChatServer server([paced](const HttpRequest& request) {
      if (request.body.find("[refuse]") != std::string::npos) {
        HttpReply refusal = errorReply(401, "Revoked");
        refusal.hold = paced;
        return refusal;
      }
      HttpReply reply = errorReply(503, "Busy");
      reply.headers = {{"Retry-After", "60"}};
      return reply;
    });
    auto stop = std::make_shared<AccountStop>();
    AssessmentOptions options{.maxRetries = 3, .stop = stop, .timeout = 30s};
    if (paced) options.pacer = std::make_shared<RequestPacer>(1, options.waits);
    const OpenRouterService service("m", "k", server.URL(), options);
    LogCapture log;

    AssessmentReport refusedReport, waitingReport;
    std::future<common::Result<JobAnalysisResult>> refusing, waiting;
    const auto start = [&](const domain::JobDescription& job, AssessmentReport* report) {
      return std::async(std::launch::async, [&service, &job, report] {
        return service.AnalyzeJobDescription("cv", job, report);
      });
    };
    if (paced) {
      refusing = start(refused, &refusedReport);
      ASSERT_TRUE(server.AwaitHeld());
      waiting = start(busy, &waitingReport);  // waits a minute for its slot
      std::this_thread::sleep_for(100ms);
      server.Release();
    } else {
      waiting = start(busy, &waitingReport);  // 503, then a minute's back-off
      for (int i = 0; i < 1000 && server.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
      refusing = start(refused, &refusedReport);
    }

    ASSERT_EQ(refusing.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "still waiting";
    EXPECT_EQ(refusing.get().error().message(), stopped);

    auto waited = waiting.get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), stopped);
    EXPECT_EQ(waited.error().code(), common::ErrorCode::kAccountRefused);
    EXPECT_EQ(server.Requests().size(), paced ? 1u : 2u);

    AssessmentReport after;
    auto none = service.AnalyzeJobDescription("cv", kJob, &after);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), stopped);
    EXPECT_EQ(none.error().code(), common::ErrorCode::kAccountRefused);
    EXPECT_EQ(server.Requests().size(), paced ? 1u : 2u);
  }
}

}  // namespace
}  // namespace services
