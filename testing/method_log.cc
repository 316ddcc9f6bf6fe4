/*
 * Cuts the byte stream of each direction into AMQP frames and records the method frames. A chunk
 * may end inside a frame or hold several, so feed appends it to its direction's buffer, takes out
 * the complete frames and leaves the rest for the next call. One mutex covers both buffers and the
 * list.
 */
#include "testing/method_log.h"

#include <cstddef>

namespace fitsweep_testing {
namespace {

constexpr std::uint8_t kMethodFrame = 1;
constexpr std::size_t kProtocolHeaderSize = 8;  // "AMQP" 0 0 9 1
constexpr std::size_t kFrameHeaderSize = 7;     // type, channel, payload size
constexpr std::size_t kFrameEndSize = 1;

std::uint32_t bigEndian(std::string_view bytes) {
  std::uint32_t v = 0;
  for (char c : bytes) v = v << 8 | static_cast<std::uint8_t>(c);
  return v;
}

}  // namespace

Relay::Tap MethodLog::Tap() {
  return [this](bool fromClient, std::string_view bytes) { feed(fromClient, bytes); };
}

std::vector<MethodLog::Method> MethodLog::Methods() const {
  std::lock_guard lock(mu_);
  return methods_;
}

void MethodLog::feed(bool fromClient, std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::string& pending = pending_[fromClient ? 1 : 0];
  pending.append(bytes);
  if (fromClient && !headerSkipped_) {
    if (pending.size() < kProtocolHeaderSize) return;
    pending.erase(0, kProtocolHeaderSize);
    headerSkipped_ = true;
  }
  std::string_view rest = pending;
  while (rest.size() >= kFrameHeaderSize) {
    const std::size_t payloadSize = bigEndian(rest.substr(3, 4));
    // A payload of 4 bytes, the smallest that holds a method id, makes a frame of 7 + 4 + 1 = 12.
    const std::size_t frameSize = kFrameHeaderSize + payloadSize + kFrameEndSize;
    if (rest.size() < frameSize) break;
    if (static_cast<std::uint8_t>(rest[0]) == kMethodFrame && payloadSize >= 4) {
      methods_.push_back({fromClient, static_cast<std::uint16_t>(bigEndian(rest.substr(1, 2))),
                          bigEndian(rest.substr(kFrameHeaderSize, 4))});
    }
    rest.remove_prefix(frameSize);
  }
  // rest is a view into pending, so nothing is erased until the loop is done with it.
  pending.erase(0, pending.size() - rest.size());
}

}  // namespace fitsweep_testing
