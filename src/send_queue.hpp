// QueuedSocket: the bounded queue in front of a viewer's WebSocket. The session hands a
// message over and learns at once whether it was queued; one writer task sends the
// queue in order, each send within a time limit, and keeps the write statistics the
// browser sees as "transportTimings". A slow browser therefore shows up as refusals,
// never as a session that waits on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/asio.hpp"
#include "kit/bounded_queue.hpp"
#include "kit/json.hpp"
#include "kit/semaphore.hpp"

namespace lk {

// One outgoing WebSocket message. A binary one may start past an offset into the
// buffer it owns, so a reply whose head is not sent (a video packet's header) needs
// no copy of its tail.
class WsMessage {
 public:
  enum class Kind { text, binary, close };

  static WsMessage text(std::string s) { return WsMessage(Kind::text, std::move(s), 0); }
  static WsMessage binary(std::string bytes, std::size_t offset = 0) {
    return WsMessage(Kind::binary, std::move(bytes), offset);
  }
  static WsMessage binary(std::vector<std::uint8_t> bytes, std::size_t offset = 0) {
    return WsMessage(Kind::binary, std::move(bytes), offset);
  }
  // A close frame without a code.
  static WsMessage close() { return WsMessage(Kind::close, std::string(), 0); }

  Kind kind() const { return kind_; }
  // The payload: the text, or the binary bytes from the offset on; empty for a close.
  std::span<const std::uint8_t> bytes() const;
  std::string_view view() const;
  std::size_t size() const { return bytes().size(); }

 private:
  using Storage = std::variant<std::string, std::vector<std::uint8_t>>;
  WsMessage(Kind k, Storage s, std::size_t offset);
  Kind kind_;
  Storage data_;
  std::size_t offset_;
};

// What a message counts for in the byte budget and in the bytes sent: 128 for a close
// frame, else its payload length.
std::size_t message_bytes(const WsMessage& m);

// The sending half of one WebSocket, implemented over the server's WebSocket library.
// Both calls are made on the socket's strand, and never two writes at once.
class WsWriter {
 public:
  virtual ~WsWriter() = default;
  // Sends the whole message, flushed to the socket; a close message sends a close frame
  // without a code.
  virtual kit::awaitable<kit::error_code> write(const WsMessage& m) = 0;
  // Ends the connection now: a write in progress must complete soon with an error.
  // Used when a send overruns its limit and when the queue is released mid-send.
  virtual void abort() = 0;
};

// The write statistics as "transportTimings" reports them.
struct QueueTimings {
  std::uint64_t write_us = 0;      // last completed send
  std::uint64_t max_write_us = 0;  // longest send since the connection opened
  std::uint64_t queued_bytes = 0;
  std::uint64_t queued_messages = 0;
  std::uint64_t sent_bytes = 0;
  // {"maxWriteMs","queuedBytes","queuedMessages","sentBytes","writeMs"}, milliseconds as
  // floating-point numbers with microsecond resolution.
  kit::json::Json to_json() const;
};

class QueuedSocket {
 public:
  static constexpr std::size_t max_pending = 16;
  static constexpr std::size_t byte_budget = 16'777'216;
  static constexpr std::chrono::seconds send_limit{3};

  // Starts the writer on `strand`, the executor that serialises every use of this
  // connection (the session's reads and this queue's writes).
  QueuedSocket(kit::asio::any_io_executor strand, std::shared_ptr<WsWriter> writer);
  // Aborts the writer at once; what is still queued is dropped.
  ~QueuedSocket();
  QueuedSocket(const QueuedSocket&) = delete;
  QueuedSocket& operator=(const QueuedSocket&) = delete;

  // Queued or refused, without waiting: refused when the message costs more than the
  // budget, its cost is not free in the budget, 16 messages are pending, the sending
  // end was closed or the writer has ended.
  [[nodiscard]] bool send(WsMessage m);
  // The value as compact JSON text (members in byte order), through `send`.
  [[nodiscard]] bool send_json(const kit::json::Json& value);

  QueueTimings timing_figures() const;
  kit::json::Json timings() const { return timing_figures().to_json(); }

  // No further messages; the writer ends after those already queued.
  void close_sending();
  // Closes the sending end and waits at most `limit` for the writer to end; true when it
  // did. The caller releases the queue afterwards either way.
  kit::awaitable<bool> drain(std::chrono::steady_clock::duration limit);
  bool writer_ended() const;

 private:
  struct Shared;  // the statistics and the writer's state, shared with its task
  // The budget's guard, made assignable: the queue moves its entries by assignment.
  class Reservation {
   public:
    explicit Reservation(kit::CountedPermits::Guard g) { guard_.emplace(std::move(g)); }
    Reservation(Reservation&& o) noexcept = default;
    Reservation& operator=(Reservation&& o) noexcept {
      if (this != &o) {
        guard_.reset();
        if (o.guard_) guard_.emplace(std::move(*o.guard_));
        o.guard_.reset();
      }
      return *this;
    }

   private:
    std::optional<kit::CountedPermits::Guard> guard_;
  };
  struct Entry {
    WsMessage message;
    Reservation permits;
  };
  static kit::awaitable<void> run_writer(std::shared_ptr<Shared> shared, std::shared_ptr<WsWriter> writer,
                                         kit::QueueReceiver<Entry> rx);

  kit::asio::any_io_executor strand_;
  std::shared_ptr<WsWriter> writer_;
  std::shared_ptr<Shared> shared_;
  kit::CountedPermits budget_{byte_budget};
  std::optional<kit::QueueSender<Entry>> tx_;
};

}  // namespace lk
