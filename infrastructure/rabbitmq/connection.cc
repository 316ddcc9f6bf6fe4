/*
 * Dials the broker over TCP or TLS and walks through the AMQP opening, first on the caller's
 * thread alone and, from connection.tune-ok on, with a background task that does all the reading.
 * After that, callers write under mu_ and sleep on changed_ while the task turns arriving frames
 * into shared state: replies_ for calls, channels_ and closed_ for closes, and outcomes in
 * unconfirmed_ for publisher confirms. closed_ is set in endLocked alone, and once set it stops
 * the task's loop, the waits and later sends. For confirms the order is SelectConfirms,
 * PublishConfirmed, then one AwaitConfirm for each tag.
 */
#include "infrastructure/rabbitmq/connection.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/quote.h"
#include "infrastructure/rabbitmq/bytes.h"
#include "infrastructure/rabbitmq/dial.h"
#include "infrastructure/rabbitmq/exception.h"
#include "infrastructure/rabbitmq/tls.h"

namespace rabbitmq {
namespace {

using namespace std::chrono_literals;
using common::Fail;

// rabbitmq-c sizes its buffers from the frame size it is told; a broker that
// sets no limit still needs a working size for them.
constexpr int kUnlimitedFrameBuffer = 131072;

// The error of a rabbitmq-c call that failed with `status`; to be taken
// right after the call, while errno is still the failed system call's. A
// failure of the socket carries the operating system's own text, for
// example "Connection reset by peer", rather than rabbitmq-c's "a socket
// error occurred".
common::Error statusError(int status) {
  // Copied first, because the calls below may overwrite errno.
  const int systemError = errno;
  const common::ErrorCode code = status == AMQP_STATUS_TIMEOUT ? common::ErrorCode::kTimedOut
                                                               : common::ErrorCode::kUnavailable;
  // With errno at 0 strerror would describe a success, so rabbitmq-c's own text is used then.
  if (status == AMQP_STATUS_SOCKET_ERROR && systemError != 0) {
    return common::Error(code, std::strerror(systemError));
  }
  return common::Error(code, amqp_error_string2(status));
}

// Time left until the deadline in the form rabbitmq-c takes. A deadline already past gives zero,
// not a negative time, so the call still looks once without waiting. For example, 1.5 s left
// becomes {1, 500000}.
timeval remaining(Connection::Clock::time_point deadline) {
  const auto left = std::max<Connection::Clock::duration>(deadline - Connection::Clock::now(), 0s);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The payload is a union, so the method id means something only after the frame type has been
// checked; the order of the tests matters.
bool isMethod(const amqp_frame_t& f, amqp_channel_t channel, amqp_method_number_t id) {
  return f.frame_type == AMQP_FRAME_METHOD && f.channel == channel && f.payload.method.id == id;
}

}  // namespace

void Connection::StateDeleter::operator()(amqp_connection_state_t state) const {
  // Frees the state and closes the socket; sends no connection.close.
  amqp_destroy_connection(state);
}

// Neither allocation is checked here; Open tests both before it uses the object. The eventfd is
// non-blocking so that the destructor's write can't hang.
Connection::Connection(const URI& uri)
    : uri_(uri), state_(amqp_new_connection()), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The task exists only if the opening got as far as tune, hence the joinable test. The lock is
// released before the join because run needs mu_ to see stop_. The state is a member and is
// destroyed after this body, so the task never touches a freed one.
Connection::~Connection() {
  if (task_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    const std::uint64_t one = 1;
    // With heartbeats off the task's poll has no timeout, and only this write would wake it on a
    // quiet connection. The counter is never read back, so the wake-up holds even if the task
    // enters poll later.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    task_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Each phase gets the full timeout: with 10 s, the connect has 10 s and the AMQP handshake another
// 10 s. On a failure the unique_ptr destroys the half-open connection, which also joins the task
// if it was started.
common::Result<std::unique_ptr<Connection>> Connection::Open(const URI& uri) {
  std::unique_ptr<Connection> conn(new Connection(uri));
  if (!conn->state_ || conn->wakeFd_ < 0) {
    return Fail("cannot allocate a connection: " + std::string(std::strerror(errno)));
  }
  const auto timeout = uri.connectionTimeout;
  if (auto s = conn->connectSocket(Clock::now() + timeout); !s) return Fail(s.error());
  if (auto s = conn->handshake(Clock::now() + timeout); !s) return Fail(s.error());
  return conn;
}

common::Status Connection::connectSocket(Clock::time_point deadline) {
  if (uri_.tls) {
    amqp_socket_t* socket = amqp_ssl_socket_new(state_.get());
    if (socket == nullptr) return Fail("cannot create a TLS socket");
    // Must come before the open call, which already makes the TLS handshake with these settings.
    if (auto s = ConfigureTLS(socket, uri_); !s) return s;
    // rabbitmq-c connects and makes the TLS handshake in one call, and its
    // TLS socket takes no descriptor dialled elsewhere, so both share this
    // time limit; the AMQP handshake still gets a limit of its own.
    timeval tv = remaining(deadline);
    if (int rc = amqp_socket_open_noblock(socket, uri_.host.c_str(), uri_.port, &tv);
        rc != AMQP_STATUS_OK) {
      return Fail(statusError(rc));
    }
    return {};
  }
  auto fd = DialTCP(uri_.host, uri_.port, deadline);
  if (!fd) return Fail(fd.error());
  amqp_socket_t* socket = amqp_tcp_socket_new(state_.get());
  if (socket == nullptr) return Fail("cannot create a TCP socket");
  // From here the state owns the descriptor and closes it when it is destroyed, so fd has to give
  // it up.
  amqp_tcp_socket_set_sockfd(socket, fd->release());
  return {};
}

// Reads one frame on the caller's thread without taking mu_, so it may be used only until tune
// starts the background task. The decoded payload lies in the state's buffers: read it before
// amqp_maybe_release_buffers.
common::Result<amqp_frame_t> Connection::readHandshakeFrame(Clock::time_point deadline) {
  amqp_frame_t frame{};
  timeval tv = remaining(deadline);
  const int rc = amqp_simple_wait_frame_noblock(state_.get(), &frame, &tv);
  if (rc == AMQP_STATUS_TIMEOUT) {
    return Fail(common::ErrorCode::kTimedOut, "timed out while opening the connection");
  }
  if (rc != AMQP_STATUS_OK) return Fail(statusError(rc));
  return frame;
}

// The steps share one deadline, and their order is fixed by the protocol. login and the first half
// of tune read frames themselves; openVhost already gets its reply through the background task.
common::Status Connection::handshake(Clock::time_point deadline) {
  if (int rc = amqp_send_header(state_.get()); rc != AMQP_STATUS_OK) {
    return Fail(statusError(rc));
  }
  if (auto s = login(deadline); !s) return s;
  if (auto s = tune(deadline); !s) return s;
  return openVhost(deadline);
}

// connection.start, answered by connection.start-ok.
common::Status Connection::login(Clock::time_point deadline) {
  auto start = readHandshakeFrame(deadline);
  if (!start) return Fail(start.error());
  if (!isMethod(*start, 0, AMQP_CONNECTION_START_METHOD)) {
    return Fail("expected connection.start from the broker");
  }
  const auto* offer = static_cast<const amqp_connection_start_t*>(start->payload.method.decoded);
  // Chosen before the buffers are released, since offer points into them.
  const auto mechanism = ChooseMechanism(View(offer->mechanisms), uri_.authMechanisms);
  amqp_maybe_release_buffers(state_.get());
  if (!mechanism) {
    return Fail(Exception(kAccessRefused, "SASL could not negotiate a shared mechanism"));
  }

  // AMQP tables and byte strings are bare pointers, so properties and response stay in named
  // locals until the send below is over.
  const ClientProperties properties;
  const std::string response = LoginResponse(*mechanism, uri_.username, uri_.password);
  amqp_connection_start_ok_t startOk{};
  startOk.client_properties = properties.Table();
  startOk.mechanism = Bytes(MechanismName(*mechanism));
  startOk.response = Bytes(response);
  startOk.locale = amqp_cstring_bytes("en_US");
  // Sent directly, not through sendLocked: no other thread uses the state yet, and lastSend_ gets
  // its first value in tune.
  if (int rc = amqp_send_method(state_.get(), 0, AMQP_CONNECTION_START_OK_METHOD, &startOk);
      rc != AMQP_STATUS_OK) {
    return Fail(statusError(rc));
  }
  return {};
}

// connection.tune, which also tells that the login was accepted; the limits
// are fixed, the background task started and connection.tune-ok sent.
common::Status Connection::tune(Clock::time_point deadline) {
  // A broker that refuses the login closes the connection instead of tuning.
  auto tune = readHandshakeFrame(deadline);
  // Anything but a tune frame ends here with the same error, a timeout or a dropped socket
  // included.
  if (!tune || !isMethod(*tune, 0, AMQP_CONNECTION_TUNE_METHOD)) {
    return Fail(Exception(kAccessRefused, "username or password not allowed"));
  }
  tuning_ = Negotiate(uri_.channelMax, uri_.heartbeatSeconds,
                      *static_cast<const amqp_connection_tune_t*>(tune->payload.method.decoded));
  amqp_maybe_release_buffers(state_.get());
  // Heartbeats are this class's own job (see run), so rabbitmq-c keeps its
  // own heartbeat logic off.
  const int frameBuffer = tuning_.frameMax != 0 ? tuning_.frameMax : kUnlimitedFrameBuffer;
  if (int rc = amqp_tune_connection(state_.get(), tuning_.channelMax, frameBuffer, 0);
      rc != AMQP_STATUS_OK) {
    return Fail(statusError(rc));
  }

  // Held from before the thread starts until tune-ok is written: run locks mu_ first, so it can't
  // touch the state in between. Both times are set here because run measures silence from them.
  std::lock_guard lock(mu_);
  lastSend_ = lastReceive_ = Clock::now();
  task_ = std::thread([this] { run(); });
  amqp_connection_tune_ok_t tuneOk{};
  tuneOk.channel_max = static_cast<std::uint16_t>(tuning_.channelMax);
  tuneOk.frame_max = static_cast<std::uint32_t>(tuning_.frameMax);
  tuneOk.heartbeat = static_cast<std::uint16_t>(tuning_.heartbeatSeconds);
  return sendLocked(0, AMQP_CONNECTION_TUNE_OK_METHOD, &tuneOk);
}

// The first call answered through the background task, so tune must have started it. Whatever
// makes the call fail, the caller sees the access error.
common::Status Connection::openVhost(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  amqp_connection_open_t open{};
  open.virtual_host = Bytes(uri_.vhost);
  open.capabilities = amqp_empty_bytes;
  if (!callLocked(lock, 0, AMQP_CONNECTION_OPEN_METHOD, &open, AMQP_CONNECTION_OPEN_OK_METHOD,
                  deadline)) {
    return Fail(Exception(kAccessRefused, "no access to this vhost"));
  }
  return {};
}

// The background task: waits for the socket or the next heartbeat tick,
// dispatches what arrived, sends a heartbeat when the connection has been
// quiet, and counts the connection lost after 3·H/2 without a byte from the
// broker.
void Connection::run() {
  // Half the heartbeat interval in milliseconds: 60 s gives 30000, so the loop ticks every 30 s
  // and gives up after 90 s of silence.
  const auto half = std::chrono::milliseconds(tuning_.heartbeatSeconds * 500);
  const bool beating = tuning_.heartbeatSeconds > 0;
  std::unique_lock lock(mu_);
  // Bytes already in rabbitmq-c's buffer don't make the descriptor readable, so poll would not
  // report them.
  drainLocked();  // what arrived with the handshake's last read
  auto nextTick = Clock::now() + half;
  while (!stop_ && !closed_) {
    int waitMs = -1;
    if (beating) {
      // Sleeps until the next tick or the moment of loss, whichever is earlier. Rounding up keeps
      // poll from returning a fraction of a millisecond early and spinning; the floor of 0 matters
      // because a negative timeout means forever.
      const auto wake = std::min(nextTick, lastReceive_ + 3 * half);
      waitMs = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count()));
    }
    pollfd fds[2] = {{amqp_get_sockfd(state_.get()), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Callers can write, and the destructor can set stop_, only while the lock is free. Both flags
    // may have changed during the poll, so they are tested again after it.
    lock.unlock();
    const int n = ::poll(fds, 2, waitMs);
    lock.lock();
    if (stop_ || closed_) break;
    const auto now = Clock::now();
    // Errors and hang-ups count as well as data: the read in drainLocked then meets the failure
    // and ends the connection.
    if (n > 0 && fds[0].revents != 0) {
      lastReceive_ = now;
      drainLocked();
      if (closed_) break;
    }
    if (!beating) continue;
    if (now >= nextTick) {
      // Recent traffic stands in for a heartbeat. The second of slack is needed because lastSend_
      // is taken slightly after the tick's now: at the next tick the last heartbeat is a little
      // younger than half, and a strict test would skip every other one. With a 60 s interval, one
      // goes out after more than 29 s without a write.
      if (now - lastSend_ > half - 1s) sendHeartbeatLocked();
      nextTick = now + half;
    }
    if (!closed_ && now - lastReceive_ >= 3 * half) {
      endLocked(common::Error(common::ErrorCode::kTimedOut,
                              "heartbeat timeout: nothing from the broker for " +
                                  std::to_string(3 * half.count()) + " ms"));
    }
  }
}

// Reads every frame that has already arrived, without waiting.
void Connection::drainLocked() {
  while (!closed_) {
    amqp_frame_t frame{};
    // A zero time limit turns the wait into a check for what is already there.
    timeval now{0, 0};
    const int rc = amqp_simple_wait_frame_noblock(state_.get(), &frame, &now);
    if (rc == AMQP_STATUS_TIMEOUT) return;
    if (rc != AMQP_STATUS_OK) {
      endLocked(statusError(rc));
      return;
    }
    // Dispatch comes before the release, as the frame's decoded fields point into the buffers
    // being released.
    dispatchLocked(frame);
    amqp_maybe_release_buffers(state_.get());
  }
}

// Runs on the background task with mu_ held and turns one frame into state for the waiting
// callers. Heartbeats and message bodies need nothing here: run has already noted the time of
// arrival.
void Connection::dispatchLocked(const amqp_frame_t& frame) {
  if (frame.frame_type == AMQP_FRAME_HEADER && returning_) {
    // The content header of a returned message; its body frames are dropped.
    const auto* p = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
    // message_id is filled in only when its flag is set.
    if (p != nullptr && (p->_flags & AMQP_BASIC_MESSAGE_ID_FLAG) != 0) {
      settleLocked(View(p->message_id), *returning_);
    }
    returning_.reset();
    changed_.notify_all();
    return;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  const amqp_method_number_t id = frame.payload.method.id;
  const void* args = frame.payload.method.decoded;
  switch (id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* close = static_cast<const amqp_connection_close_t*>(args);
      const common::Error why = Exception(close->reply_code, View(close->reply_text));
      // close-ok has to go out before endLocked, which shuts the socket down and makes sendLocked
      // refuse.
      amqp_connection_close_ok_t ok{};
      (void)sendLocked(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      endLocked(why);
      break;
    }
    case AMQP_CONNECTION_CLOSE_OK_METHOD:
      endLocked(NotOpen());
      break;
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* close = static_cast<const amqp_channel_close_t*>(args);
      const common::Error why = Exception(close->reply_code, View(close->reply_text));
      amqp_channel_close_ok_t ok{};
      (void)sendLocked(frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      // Only this channel ends. A call waiting on it returns this reason; later ones find the
      // channel unusable and get NotOpen().
      channels_[frame.channel] = why;
      break;
    }
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      const auto* blocked = static_cast<const amqp_connection_blocked_t*>(args);
      // A repeated notice while already blocked is ignored, so the count is of blocks, not of
      // notices.
      if (blocked_) return;
      // The reason is the broker's text: escaped as in quotes, it can't
      // forge a line.
      const std::string quoted = common::Quote(View(blocked->reason));
      // Cuts off the first and last characters, the surrounding quotes.
      blocked_ = quoted.substr(1, quoted.size() - 2);
      ++blockedCount_;
      common::Log("Warning: the broker blocked publishing: " + *blocked_);
      break;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      if (!blocked_) return;
      blocked_.reset();
      common::Log("The broker unblocked publishing");
      break;
    case AMQP_BASIC_ACK_METHOD: {
      const auto* ack = static_cast<const amqp_basic_ack_t*>(args);
      // The empty status is success.
      confirmLocked(ack->delivery_tag, ack->multiple, {});
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* nack = static_cast<const amqp_basic_nack_t*>(args);
      confirmLocked(nack->delivery_tag, nack->multiple,
                    common::Fail(common::ErrorCode::kUnavailable,
                                 "the broker refused the message (basic.nack)"));
      break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      const auto* r = static_cast<const amqp_basic_return_t*>(args);
      // Only remembered for now: the method doesn't say which message came back. Nobody is woken,
      // since nothing is settled until the content header arrives.
      returning_ = common::Error::Wrap("the broker returned the message",
                                       Exception(r->reply_code, View(r->reply_text)));
      return;
    }
    default:
      // Any other method is taken for the reply to the call in progress; callLocked checks the
      // channel and the method.
      replies_.emplace_back(frame.channel, id);
      break;
  }
  changed_.notify_all();
}

// With multiple, everything up to the tag is settled: if 3, 4 and 6 are outstanding, tag 5 settles
// 3 and 4. A single tag that is not in the map, for example because its waiter gave up, is
// ignored.
void Connection::confirmLocked(std::uint64_t tag, bool multiple, const common::Status& outcome) {
  auto it = multiple ? unconfirmed_.begin() : unconfirmed_.find(tag);
  if (it == unconfirmed_.end()) return;
  const auto end = multiple ? unconfirmed_.upper_bound(tag) : std::next(it);
  // A message that a return settled keeps that outcome: its ack follows.
  for (; it != end; ++it) {
    if (!it->second.outcome) it->second.outcome = outcome;
  }
}

// Takes the lowest unsettled tag with this id and stops, so messages that share an id are settled
// one per return, oldest first.
void Connection::settleLocked(std::string_view messageId, const common::Error& why) {
  for (auto& [tag, message] : unconfirmed_) {
    if (!message.outcome && message.messageId == messageId) {
      message.outcome = common::Fail(why);
      return;
    }
  }
}

// Call only while blocked_ is set; it is dereferenced unchecked.
common::Error Connection::blockedLocked() const {
  return common::Error(common::ErrorCode::kUnavailable,
                       "the broker blocked publishing: " + *blocked_);
}

void Connection::sendHeartbeatLocked() {
  amqp_frame_t heartbeat{};
  heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
  heartbeat.channel = 0;
  if (int rc = amqp_send_frame(state_.get(), &heartbeat); rc != AMQP_STATUS_OK) {
    endLocked(statusError(rc));
    return;
  }
  lastSend_ = Clock::now();
}

void Connection::endLocked(const common::Error& why) {
  // The first reason stays. The shutdown below also makes the socket readable, which gets the task
  // out of a poll without a timeout.
  if (closed_) return;
  closed_ = why;
  // Ends the TCP connection, which the broker waits for after the close
  // handshake; the descriptor itself is closed when the state is destroyed.
  ::shutdown(amqp_get_sockfd(state_.get()), SHUT_RDWR);
  changed_.notify_all();
}

// A failed write may have left part of a frame on the wire, after which nothing can follow, so it
// ends the whole connection and not just the channel.
common::Status Connection::sendLocked(amqp_channel_t channel, amqp_method_number_t method,
                                      void* args) {
  if (closed_) return Fail(NotOpen());
  if (int rc = amqp_send_method(state_.get(), channel, method, args); rc != AMQP_STATUS_OK) {
    const common::Error why = statusError(rc);
    endLocked(why);
    return Fail(why);
  }
  lastSend_ = Clock::now();
  return {};
}

common::Status Connection::callLocked(std::unique_lock<std::mutex>& lock, amqp_channel_t channel,
                                      amqp_method_number_t method, void* args,
                                      amqp_method_number_t reply, Clock::time_point deadline) {
  // Drops what an earlier call left behind. replies_ is one queue for the whole connection and the
  // wait below lets go of mu_, so only one call may be waiting for a reply at a time.
  replies_.clear();
  if (auto s = sendLocked(channel, method, args); !s) return s;
  // Every notify wakes this loop, whatever it was for, and all conditions are tested again. The
  // deadline is a fixed point in time, so such wake-ups don't lengthen the wait.
  for (;;) {
    // A reply that came before a close was the answer, so it counts first.
    while (!replies_.empty()) {
      const auto [from, got] = replies_.front();
      replies_.pop_front();
      if (from != channel) continue;
      // A wrong reply fails the call but leaves the connection open, unlike a timeout.
      if (got != reply) {
        return Fail(common::ErrorCode::kMalformed,
                    std::string("unexpected ") + amqp_method_name(got) + " from the broker");
      }
      return {};
    }
    if (auto it = channels_.find(channel); it != channels_.end() && it->second) {
      return Fail(*it->second);
    }
    if (closed_) return Fail(*closed_);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A reply that comes later would be taken for the next call's: the
      // connection carries nothing more.
      const common::Error why(common::ErrorCode::kTimedOut,
                              "timed out waiting for " + std::string(amqp_method_name(reply)));
      endLocked(why);
      return Fail(why);
    }
  }
}

Connection::Clock::time_point Connection::replyDeadline() const {
  return Clock::now() + uri_.connectionTimeout;
}

// A channel number that was never opened has no entry and counts as not open. The stored reason is
// not repeated here: callers get NotOpen().
common::Status Connection::channelUsableLocked(amqp_channel_t channel) const {
  if (closed_) return Fail(NotOpen());
  const auto it = channels_.find(channel);
  if (it == channels_.end() || it->second) return Fail(NotOpen());
  return {};
}

common::Status Connection::OpenChannel(amqp_channel_t channel) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(NotOpen());
  amqp_channel_open_t open{};
  open.out_of_band = amqp_empty_bytes;
  // Entered before the call, to clear the reason left by an earlier use of the number; callLocked
  // would otherwise take it for a fresh close.
  channels_[channel] = std::nullopt;
  auto s = callLocked(lock, channel, AMQP_CHANNEL_OPEN_METHOD, &open, AMQP_CHANNEL_OPEN_OK_METHOD,
                      replyDeadline());
  // A close from the broker has already stored its reason. After any other failure the entry would
  // still read as open, so it is marked here.
  if (!s && !channels_[channel]) channels_[channel] = NotOpen();
  return s;
}

std::expected<void, Connection::BatchFailure> Connection::CallAll(
    amqp_channel_t channel, std::span<const Request> requests) {
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    // Tested for each request, because a close can arrive between two calls. An empty list
    // succeeds without touching the channel.
    common::Status s = channelUsableLocked(channel);
    // Each request gets a deadline of its own: three requests with a 10 s timeout may take up to
    // 30 s.
    if (s) s = callLocked(lock, channel, r.method, r.args, r.reply, replyDeadline());
    if (!s) return std::unexpected(BatchFailure{i, s.error()});
  }
  return {};
}

// Success means only that the frames were written. Without mandatory, a message that no queue
// takes is dropped by the broker without notice.
common::Status Connection::Publish(amqp_channel_t channel, std::string_view exchange,
                                   std::string_view routingKey,
                                   const amqp_basic_properties_t& properties,
                                   std::string_view body) {
  std::lock_guard lock(mu_);
  return publishLocked(channel, exchange, routingKey, properties, body, false);
}

common::Status Connection::SelectConfirms(amqp_channel_t channel) {
  std::unique_lock lock(mu_);
  if (auto s = channelUsableLocked(channel); !s) return s;
  amqp_confirm_select_t select{};
  if (auto s = callLocked(lock, channel, AMQP_CONFIRM_SELECT_METHOD, &select,
                          AMQP_CONFIRM_SELECT_OK_METHOD, replyDeadline());
      !s) {
    return s;
  }
  // Set only after select-ok, so PublishConfirmed refuses the channel until the broker is counting
  // its messages.
  confirmChannel_ = channel;
  return {};
}

common::Result<std::uint64_t> Connection::PublishConfirmed(
    amqp_channel_t channel, std::string_view exchange, std::string_view routingKey,
    const amqp_basic_properties_t& properties, std::string_view body) {
  std::lock_guard lock(mu_);
  if (channel != confirmChannel_) return Fail("the channel is not in confirm mode");
  if (blocked_) return Fail(blockedLocked());
  if (auto s = publishLocked(channel, exchange, routingKey, properties, body, true); !s) {
    return Fail(s.error());
  }
  // The broker numbers messages from 1 in the order they arrive and doesn't send the number back
  // at publish time, so the count is kept here. mu_ is held across the write and this entry: tags
  // follow the wire order, and an ack can't be dispatched before its entry exists. A failed
  // publish uses up no tag.
  const std::uint64_t tag = nextTag_++;
  Unconfirmed& entry = unconfirmed_[tag];
  if ((properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG) != 0) {
    // Copied, since the entry outlives the caller's properties.
    entry.messageId = std::string(View(properties.message_id));
  }
  return tag;
}

common::Status Connection::AwaitConfirm(std::uint64_t tag, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The iterator stays valid through the waits: a std::map keeps it while other entries come and
  // go. Only the waiter for this tag erases the entry, so a tag must not be awaited by two
  // callers.
  const auto it = unconfirmed_.find(tag);
  if (it == unconfirmed_.end()) return Fail("no message with delivery tag " + std::to_string(tag));
  common::Status outcome;
  for (;;) {
    // Tested first, so an answer that has arrived counts even if the broker has since blocked or
    // the connection has closed.
    if (it->second.outcome) {
      outcome = *it->second.outcome;
      break;
    }
    // The broker holds what it read while it blocks; the message stays
    // where the caller keeps it rather than stall every publish.
    if (blocked_) {
      outcome = Fail(blockedLocked());
      break;
    }
    if (closed_) {
      outcome = Fail(*closed_);
      break;
    }
    if (const auto ch = channels_.find(confirmChannel_); ch != channels_.end() && ch->second) {
      outcome = Fail(*ch->second);
      break;
    }
    // The answer may arrive while the timed-out wait is getting the lock back; the loop then goes
    // round once more and takes it.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !it->second.outcome) {
      outcome = Fail(common::ErrorCode::kTimedOut, "no confirm from the broker in time");
      break;
    }
  }
  // Forgotten whatever the outcome, a timeout or a block included: a late ack finds no entry, and
  // awaiting the same tag again fails.
  unconfirmed_.erase(it);
  return outcome;
}

// True only for the moment: the channel may close as soon as the lock is released, so a publish
// tests it again.
common::Status Connection::Usable(amqp_channel_t channel) {
  std::lock_guard lock(mu_);
  return channelUsableLocked(channel);
}

long Connection::BlockedCount() {
  std::lock_guard lock(mu_);
  return blockedCount_;
}

common::Status Connection::publishLocked(amqp_channel_t channel, std::string_view exchange,
                                         std::string_view routingKey,
                                         const amqp_basic_properties_t& properties,
                                         std::string_view body, bool mandatory) {
  if (auto s = channelUsableLocked(channel); !s) return s;
  const int rc = amqp_basic_publish(state_.get(), channel, Bytes(exchange), Bytes(routingKey),
                                    mandatory ? 1 : 0, /*immediate=*/0, &properties, Bytes(body));
  // As in sendLocked, a publish cut off midway leaves the stream unusable for every channel, so
  // the connection ends.
  if (rc != AMQP_STATUS_OK) {
    const common::Error why = statusError(rc);
    endLocked(why);
    return Fail(why);
  }
  lastSend_ = Clock::now();
  return {};
}

void Connection::CloseChannel(amqp_channel_t channel) {
  std::unique_lock lock(mu_);
  if (!channelUsableLocked(channel)) return;
  amqp_channel_close_t close{};
  close.reply_code = 200;
  close.reply_text = amqp_empty_bytes;
  (void)callLocked(lock, channel, AMQP_CHANNEL_CLOSE_METHOD, &close, AMQP_CHANNEL_CLOSE_OK_METHOD,
                   replyDeadline());
  // Marked closed whatever the call returned; close-ok reaches callLocked as an ordinary reply and
  // doesn't touch channels_.
  channels_[channel] = NotOpen();
}

void Connection::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  amqp_connection_close_t close{};
  close.reply_code = 200;
  close.reply_text = amqp_cstring_bytes("kthxbai");
  // If the send fails, sendLocked has already ended the connection and there is nothing to wait
  // for.
  if (!sendLocked(0, AMQP_CONNECTION_CLOSE_METHOD, &close)) return;
  // The background task marks the connection closed on connection.close-ok
  // (or on the broker's own close, or when the connection is lost).
  if (!changed_.wait_until(lock, replyDeadline(), [this] { return closed_.has_value(); })) {
    endLocked(
        common::Error(common::ErrorCode::kTimedOut, "timed out waiting for connection.close-ok"));
  }
}

}  // namespace rabbitmq
