// One accepted WebSocket, as the viewer session sees it: a mailbox of incoming
// messages filled by one persistent reader, and the writer that the send queue drives.
// The WebSocket library stays behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/asio.hpp"
#include "send_queue.hpp"

namespace lk {

struct WsIncoming {
  enum class Kind { text, binary, ping, pong, close, ended };
  Kind kind = Kind::ended;
  std::string payload;
};

// Counts every incoming message, control frames included, in windows of at least one
// second, and keeps the arrival time of the latest: a ping or pong frame keeps the session
// from going idle as any other message does. Shared by the session and the reader's
// control-frame callback (one strand); times are the session clock's.
class MessageRate {
 public:
  static constexpr std::uint32_t limit = 240;
  // False once more than `limit` messages arrived in the current window.
  bool note(std::chrono::steady_clock::time_point now) {
    last_ = now;
    if (now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      count_ = 1;
      return true;
    }
    return ++count_ <= limit;
  }
  void start(std::chrono::steady_clock::time_point now) {
    window_ = last_ = now;
    count_ = 0;
  }
  std::chrono::steady_clock::time_point last_message() const { return last_; }

 private:
  std::chrono::steady_clock::time_point window_{}, last_{};
  std::uint32_t count_ = 0;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The strand every use of this connection runs on.
  virtual asio::any_io_executor strand() = 0;
  // Waits until an incoming message is held for `poll` (`ended` once the socket closed or
  // failed), or the socket was flooded. The message stays in the connection, never in the
  // waiting task: the session races this wait with its tick and signals, and a losing
  // branch must not drop a message.
  virtual kit::awaitable<void> ready() = 0;
  // A message already read, handed over without waiting: the one `ready` waited for, else
  // the next the reader holds; nothing when none is there yet.
  virtual std::optional<WsIncoming> poll() = 0;
  // The rate window that control frames count against as the reader meets them.
  virtual MessageRate& rate() = 0;
  // True when ping or pong frames alone went over the rate limit.
  virtual bool flooded() const = 0;
  virtual std::shared_ptr<WsWriter> writer() = 0;
};

}  // namespace lk
