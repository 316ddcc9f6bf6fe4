#include "internal/services/http_loop.h"

#include <algorithm>
#include <utility>

namespace services {
namespace {

// As many connections as postings can be in flight (FITSWEEP_CONCURRENCY's
// largest value): the cache otherwise keeps only a handful, and nearly
// every exchange would open (and, on https, handshake) a connection of its
// own.
constexpr long kMaxKeptConnections = 256;

// Replies larger than this are read in more steps; every transfer in flight
// holds one, and libcurl's 16 KiB default is several times a verdict's reply.
constexpr long kReceiveBufferBytes = 4096;

// The longest the loop sleeps without looking at its queue; a new transfer
// or timer wakes it sooner.
constexpr std::chrono::milliseconds kLongestSleep{1000};

}  // namespace

HTTPLoop& HTTPLoop::Get() {
  static HTTPLoop loop;
  return loop;
}

HTTPLoop::HTTPLoop() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
  // The TLS sessions outlive the handle that made them; only this thread
  // uses the share, so it needs no locks.
  share_ = curl_share_init();
  if (share_ != nullptr) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  thread_ = std::thread([this] { run(); });
}

HTTPLoop::~HTTPLoop() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  for (auto& [easy, done] : running_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
  }
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void HTTPLoop::Transfer(SetUp setUp, Done done) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back({std::move(setUp), std::move(done)});
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void HTTPLoop::After(std::chrono::nanoseconds wait, std::function<void()> then) {
  const auto due = std::chrono::steady_clock::now() +
                   std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds::zero());
  {
    std::lock_guard lock(mu_);
    timers_.emplace(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due),
                    std::move(then));
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

CURL* HTTPLoop::lend() {
  CURL* easy = nullptr;
  if (!idle_.empty()) {
    easy = idle_.back();
    idle_.pop_back();
    curl_easy_reset(easy);  // keeps the handle's buffers, drops every option
  } else if ((easy = curl_easy_init()) == nullptr) {
    return nullptr;
  }
  if (share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  return easy;
}

void HTTPLoop::addQueued(std::vector<Pending> queued) {
  for (Pending& p : queued) {
    CURL* easy = lend();
    if (easy == nullptr) {
      p.done(nullptr, CURLE_OUT_OF_MEMORY);
      continue;
    }
    CURLcode rc = p.setUp(easy);
    if (rc == CURLE_OK && curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
    }
    if (rc != CURLE_OK) {
      p.done(easy, rc);
      idle_.push_back(easy);
      continue;
    }
    running_.emplace(easy, std::move(p.done));
  }
}

void HTTPLoop::finishDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    curl_multi_remove_handle(multi_, easy);
    auto it = running_.find(easy);
    if (it == running_.end()) continue;
    Done done = std::move(it->second);
    running_.erase(it);
    done(easy, rc);
    idle_.push_back(easy);
  }
}

std::chrono::milliseconds HTTPLoop::runDueTimers() {
  for (;;) {
    std::function<void()> then;
    {
      std::lock_guard lock(mu_);
      if (timers_.empty()) return kLongestSleep;
      const auto now = std::chrono::steady_clock::now();
      const auto first = timers_.begin();
      if (first->first > now) {
        // Rounded up, so the loop never wakes just before a timer is due.
        return std::min(kLongestSleep,
                        std::chrono::ceil<std::chrono::milliseconds>(first->first - now));
      }
      then = std::move(first->second);
      timers_.erase(first);
    }
    then();
  }
}

void HTTPLoop::run() {
  if (multi_ == nullptr) return;
  for (;;) {
    std::vector<Pending> queued;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      queued.swap(queued_);
    }
    addQueued(std::move(queued));
    int running = 0;
    curl_multi_perform(multi_, &running);
    finishDone();
    const std::chrono::milliseconds sleep = runDueTimers();
    {
      // Something queued by a callback of this turn is taken at once.
      std::lock_guard lock(mu_);
      if (quit_) return;
      if (!queued_.empty()) continue;
      if (!timers_.empty() && timers_.begin()->first <= std::chrono::steady_clock::now()) continue;
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(sleep.count()), nullptr);
  }
}

}  // namespace services
