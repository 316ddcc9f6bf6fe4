#include "internal/services/http_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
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
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ >= 0 && wakeFd_ >= 0) {
    epoll_event wake{.events = EPOLLIN, .data = {.fd = wakeFd_}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake);
    multi_ = curl_multi_init();
  }
  if (multi_ != nullptr) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HTTPLoop::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HTTPLoop::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  // The TLS sessions outlive the handle that made them; only the driving
  // thread uses the share, one at a time, so it needs no locks.
  share_ = curl_share_init();
  if (share_ != nullptr) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HTTPLoop::~HTTPLoop() {
  for (auto& [easy, done] : running_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
  }
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
  if (wakeFd_ >= 0) close(wakeFd_);
  if (epoll_ >= 0) close(epoll_);
}

void HTTPLoop::wakeLocked() {
  if (!sleeping_) return;
  sleeping_ = false;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
}

void HTTPLoop::Transfer(SetUp setUp, Done done) {
  if (multi_ == nullptr) return done(nullptr, CURLE_FAILED_INIT);
  std::lock_guard lock(mu_);
  queued_.push_back({std::move(setUp), std::move(done)});
  wakeLocked();
}

void HTTPLoop::After(std::chrono::nanoseconds wait, std::function<void()> then) {
  const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::max(wait, std::chrono::nanoseconds::zero()));
  std::lock_guard lock(mu_);
  timers_.emplace(due, std::move(then));
  wakeLocked();
}

int HTTPLoop::onSocket(CURL*, curl_socket_t socket, int what, void* self, void* socketData) {
  auto* loop = static_cast<HTTPLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event watch{.events = 0, .data = {.fd = socket}};
  if (what & CURL_POLL_IN) watch.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) watch.events |= EPOLLOUT;
  // The socket's data marks a socket already in the set.
  if (socketData != nullptr) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, socket, &watch);
  } else {
    epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, socket, &watch);
    curl_multi_assign(loop->multi_, socket, loop);
  }
  return 0;
}

int HTTPLoop::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* loop = static_cast<HTTPLoop*>(self);
  if (timeoutMs < 0) {
    loop->curlDue_.reset();
  } else {
    loop->curlDue_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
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

HTTPLoop::Clock::time_point HTTPLoop::runDueTimers() {
  for (;;) {
    std::function<void()> then;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (timers_.empty() || timers_.begin()->first > now) {
        return timers_.empty() ? now + kLongestSleep : timers_.begin()->first;
      }
      then = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
    then();
  }
}

void HTTPLoop::waitAndAct(Clock::time_point until) {
  if (curlDue_) until = std::min(until, *curlDue_);
  const auto now = Clock::now();
  // Rounded up, so the loop never wakes just before something is due.
  const int sleepMs =
      until <= now ? 0
                   : static_cast<int>(std::min<std::chrono::milliseconds>(
                                          kLongestSleep,
                                          std::chrono::ceil<std::chrono::milliseconds>(until - now))
                                          .count());
  std::array<epoll_event, 64> ready;
  const int n = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), sleepMs);
  {
    std::lock_guard lock(mu_);
    sleeping_ = false;
  }
  int running = 0;
  for (int i = 0; i < n; ++i) {
    if (ready[i].data.fd == wakeFd_) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
      continue;
    }
    int flags = 0;
    if (ready[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (ready[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (ready[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_, ready[i].data.fd, flags, &running);
  }
  actOnCurlTimeout();
}

void HTTPLoop::actOnCurlTimeout() {
  if (!curlDue_ || *curlDue_ > Clock::now()) return;
  curlDue_.reset();
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
}

void HTTPLoop::Notify() {
  {
    std::lock_guard lock(mu_);
    wakeLocked();
  }
  news_.notify_all();
}

void HTTPLoop::Drive(const std::function<bool()>& enough) {
  std::unique_lock lock(mu_);
  while (!enough()) {
    if (driving_) {
      news_.wait(lock);
      continue;
    }
    driving_ = true;
    lock.unlock();
    turn(enough);
    lock.lock();
    driving_ = false;
    // Whoever waits looks again: it may be done, or take over.
    news_.notify_all();
  }
}

void HTTPLoop::Pump() {
  {
    std::lock_guard lock(mu_);
    if (driving_) return;
    driving_ = true;
  }
  turn([] { return true; });
  {
    std::lock_guard lock(mu_);
    driving_ = false;
  }
  news_.notify_all();
}

void HTTPLoop::turn(const std::function<bool()>& enough) {
  std::vector<Pending> queued;
  {
    std::lock_guard lock(mu_);
    queued.swap(queued_);
  }
  addQueued(std::move(queued));
  // A transfer just added asks through onTimer to be acted on at once.
  actOnCurlTimeout();
  finishDone();
  Clock::time_point until = runDueTimers();
  {
    // Nothing more is waited for once the driver has what it drives for,
    // or what a callback of this turn queued is there to take.
    std::lock_guard lock(mu_);
    if (enough() || !queued_.empty() ||
        (!timers_.empty() && timers_.begin()->first <= Clock::now())) {
      until = Clock::now();
    } else {
      sleeping_ = true;
    }
  }
  waitAndAct(until);
  finishDone();
}

}  // namespace services
