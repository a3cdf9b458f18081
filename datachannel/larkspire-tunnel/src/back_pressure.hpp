// Putting frames on the visitor's data channel without flooding it. A frame goes out only
// while the channel's buffered amount is below the ceiling; otherwise it waits in the
// sender's queue, oldest first, so that the frames of one stream (and the pieces of one
// fragmented message) reach the browser in the order they were sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include "frames.hpp"
#include "kit/asio.hpp"
#include "tunnel_pc.hpp"

namespace larkspire_tunnel {

inline constexpr std::size_t kSendCeiling = 8u << 20;   // no send at or above this buffered amount
inline constexpr std::size_t kLowThreshold = 4u << 20;  // the channel's buffered-amount-low mark
inline constexpr std::size_t kQueueLimit = 1024;        // frames one sender holds
inline constexpr std::chrono::milliseconds kRetryStep{20};

// One sender's queue over the shared slot. The main loop keeps one; each HTTP replay task
// makes its own. Not thread-safe: use it on one executor (strand) only, the one given.
class BpSender {
 public:
  // `generation`: send only into that channel of the slot (a task started for one visitor
  // never writes into the next one's channel); none: whatever channel the slot holds.
  BpSender(DcSlotPtr slot, kit::asio::any_io_executor ex, std::optional<std::uint64_t> generation = std::nullopt);
  BpSender(BpSender&&) noexcept = default;
  BpSender& operator=(BpSender&&) noexcept = default;
  ~BpSender();

  // The main loop's send: queues the frame behind those waiting and sends from the front
  // while the buffered amount is below the ceiling; what is left is retried every 20 ms
  // and on `flush`. Without a channel the frame and the queue are dropped. When the queue
  // would exceed its limit, every queued frame of the oldest frame's stream is dropped and
  // (for a WebSocket stream) a WS_CLOSE {"code":1006,"reason":"backpressure overflow"}
  // queued in their place; later messages and closes of that stream are dropped until
  // it opens again (a WS_OPENED, or `reopen`). Returns the stream so closed, for the
  // caller to end its bridge.
  std::optional<std::uint32_t> send(frames::Bytes frame);
  // The browser opens the stream id again: its frames go out from now on.
  void reopen(std::uint32_t stream_id);
  // Sends what waits, from the front, while below the ceiling (on BufferedAmountLow).
  void flush();
  // Drops every queued frame and what it knew of closed streams (the visitor is gone).
  void clear();

  std::size_t queued() const;
  // Bytes handed to the channel by this sender since the last reset.
  std::uint64_t sent_bytes() const;
  void reset_sent_bytes();

  struct State;

 private:
  friend kit::awaitable<void> send_response_frames(BpSender& sender, frames::Bytes frame);
  std::shared_ptr<State> state_;
};

// The HTTP replay task's send: returns once the frame and everything queued before it
// has been handed to the channel, or the channel (of the sender's generation) is gone;
// waits in steps of 20 ms while the buffered amount is high.
kit::awaitable<void> send_response_frames(BpSender& sender, frames::Bytes frame);

}  // namespace larkspire_tunnel
