#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_CONNECTION_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_CONNECTION_H_

#include <amqp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/error.h"
#include "infrastructure/rabbitmq/negotiation.h"
#include "infrastructure/rabbitmq/url.h"

namespace rabbitmq {

// One AMQP connection over rabbitmq-c. rabbitmq-c only reads from the socket
// while the caller sits inside one of its calls, so each connection runs a
// background task that reads and dispatches every frame from the broker
// (replies, channel and connection closes, heartbeats) and sends heartbeats
// while the program is busy elsewhere. One lock guards the rabbitmq-c state;
// every write and every read happens under it.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a connection as the URL says: the TCP connect (and for "amqps" the
  // TLS handshake) within the URL's time limit, then the AMQP handshake
  // within a further one. The handshake answers connection.start with the
  // client properties and the first of the URL's mechanisms that the broker
  // offers, applies the tune rules and opens the virtual host. A refusal
  // fails with code 403 and "SASL could not negotiate a shared mechanism",
  // "username or password not allowed" or "no access to this vhost".
  static common::Result<std::unique_ptr<Connection>> Open(const URI& uri);

  // Stops the background task and drops the socket without sending
  // connection.close.
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `channel` and waits for channel.open-ok. Like every wait for a
  // reply below, the wait lasts at most the URL's connection_timeout; a
  // reply that doesn't come in time fails the call with kTimedOut ("timed
  // out waiting for <method>") and ends the connection.
  common::Status OpenChannel(amqp_channel_t channel);

  // One method and the reply it waits for.
  struct Request {
    amqp_method_number_t method;
    void* args;
    amqp_method_number_t reply;
  };
  // Which request of a list failed, and why.
  struct BatchFailure {
    std::size_t index;
    common::Error error;
  };

  // Calls the requests in turn on an open channel: sends one method, waits
  // for its `reply` (or for the channel or the connection to close), and
  // only then sends the next, so that nothing follows a refused method on
  // the wire. A broker's close comes back as "Exception (<code>) Reason:
  // <text>"; each wait is bounded as OpenChannel's. The failure names the
  // first request that got no expected reply.
  std::expected<void, BatchFailure> CallAll(amqp_channel_t channel,
                                            std::span<const Request> requests);

  // Writes basic.publish, its content header and body frames back to back.
  // Fails at once, writing nothing, with NotOpen() once the channel or the
  // connection is closed or lost. A failed write closes the connection.
  common::Status Publish(amqp_channel_t channel, std::string_view exchange,
                         std::string_view routingKey, const amqp_basic_properties_t& properties,
                         std::string_view body);

  // Puts `channel` in confirm mode (confirm.select, then its select-ok).
  // Only one channel of a connection may be.
  common::Status SelectConfirms(amqp_channel_t channel);

  // Publishes like Publish with mandatory set, on the channel put in confirm
  // mode, and returns the message's delivery tag for AwaitConfirm.
  // `properties` should carry a message id: a message the broker returns is
  // told apart by it. Fails at once, writing nothing, while the broker
  // blocks publishing ("the broker blocked publishing: <reason>").
  common::Result<std::uint64_t> PublishConfirmed(amqp_channel_t channel, std::string_view exchange,
                                                 std::string_view routingKey,
                                                 const amqp_basic_properties_t& properties,
                                                 std::string_view body);

  // Waits until the broker acks delivery tag `tag` (success), or nacks or
  // returns it, the channel or the connection ends, the broker blocks
  // publishing, or `deadline` passes; each fails with its reason. Many
  // callers may wait at once, each for its own tag.
  common::Status AwaitConfirm(std::uint64_t tag, Clock::time_point deadline);

  // Whether `channel` can still carry a publish: NotOpen() once it or the
  // connection is closed or lost.
  common::Status Usable(amqp_channel_t channel);

  // How many times the broker has blocked publishing on this connection.
  long BlockedCount();

  // Sends channel.close (200, "") unless the channel is closed and waits for
  // channel.close-ok, bounded as OpenChannel's wait. The outcome is not
  // reported.
  void CloseChannel(amqp_channel_t channel);

  // Sends connection.close (200, "kthxbai") unless the connection is closed
  // and waits for connection.close-ok, bounded as OpenChannel's wait. The
  // outcome is not reported.
  void Close();

 private:
  struct StateDeleter {
    void operator()(amqp_connection_state_t state) const;
  };

  explicit Connection(const URI& uri);

  common::Status connectSocket(Clock::time_point deadline);
  // The AMQP opening, each step bounded by `deadline`.
  common::Status handshake(Clock::time_point deadline);
  common::Status login(Clock::time_point deadline);
  common::Status tune(Clock::time_point deadline);
  common::Status openVhost(Clock::time_point deadline);
  common::Result<amqp_frame_t> readHandshakeFrame(Clock::time_point deadline);
  // The background task's loop.
  void run();

  // Everything below expects `mu_` held.
  common::Status sendLocked(amqp_channel_t channel, amqp_method_number_t method, void* args);
  // Sends one method and waits for `reply` on the same channel, for the
  // channel or the connection to close, or until `deadline`; a reply that
  // doesn't come in time ends the connection (kTimedOut).
  common::Status callLocked(std::unique_lock<std::mutex>& lock, amqp_channel_t channel,
                            amqp_method_number_t method, void* args, amqp_method_number_t reply,
                            Clock::time_point deadline);
  // How long the broker may take to answer a call: the URL's
  // connection_timeout from now.
  Clock::time_point replyDeadline() const;
  // "the broker blocked publishing: <reason>", while it does.
  common::Error blockedLocked() const;
  common::Status channelUsableLocked(amqp_channel_t channel) const;
  void drainLocked();
  void dispatchLocked(const amqp_frame_t& frame);
  common::Status publishLocked(amqp_channel_t channel, std::string_view exchange,
                               std::string_view routingKey,
                               const amqp_basic_properties_t& properties, std::string_view body,
                               bool mandatory);
  // Settles the unconfirmed message `tag` (with `multiple`, every one up to
  // it) that is not settled yet with `outcome`.
  void confirmLocked(std::uint64_t tag, bool multiple, const common::Status& outcome);
  // Settles the unconfirmed message with `messageId` as failed for `why`.
  void settleLocked(std::string_view messageId, const common::Error& why);
  void sendHeartbeatLocked();
  // Marks the connection closed (by either side) or lost, for `why`.
  void endLocked(const common::Error& why);

  URI uri_;
  std::unique_ptr<amqp_connection_state_t_, StateDeleter> state_;
  Tuning tuning_;
  int wakeFd_ = -1;  // tells the background task to stop
  std::thread task_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;
  // Set once the connection carries nothing more: closed by either side or
  // lost. Holds the reason.
  std::optional<common::Error> closed_;
  // Open channels; the value is set once the channel is closed.
  std::map<amqp_channel_t, std::optional<common::Error>> channels_;
  // The replies that arrived for the waiting call, oldest first.
  std::deque<std::pair<amqp_channel_t, amqp_method_number_t>> replies_;
  Clock::time_point lastSend_;
  Clock::time_point lastReceive_;

  // Confirm mode: the channel in it (0: none), the next delivery tag, and the
  // messages published and not yet awaited, by tag.
  struct Unconfirmed {
    std::string messageId;
    std::optional<common::Status> outcome;  // set by the broker's answer
  };
  amqp_channel_t confirmChannel_ = 0;
  std::uint64_t nextTag_ = 1;
  std::map<std::uint64_t, Unconfirmed> unconfirmed_;
  // Set by basic.return: its content header, next on the channel, names
  // the message returned for this reason.
  std::optional<common::Error> returning_;
  // The broker's reason while it blocks publishing.
  std::optional<std::string> blocked_;
  long blockedCount_ = 0;
};

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_CONNECTION_H_
