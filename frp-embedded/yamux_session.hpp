// The client side of a yamux session over one byte transport. Every frp connection is one
// stream opened by us; streams the server opens are refused with RST.
//
// Threading: a session lives on one strand. Every member of YamuxSession and YamuxStream
// must be called on that strand (co_spawn onto `executor()`), except Stream::try_read and
// Stream::try_write: those take the stream's received bytes or the session's outgoing
// batch under a lock of their own, so a caller on another thread moves bulk data without
// a round trip through the strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "byte_transport.hpp"
#include "kit/asio.hpp"
#include "yamux_frame.hpp"

namespace quorvel::frp::yamux {

using Strand = kit::asio::strand<kit::asio::any_io_executor>;

struct Options {
  std::chrono::milliseconds keepalive_interval{30000};
  std::chrono::milliseconds keepalive_timeout{10000};  // no Ping ACK by then ends the session
  std::chrono::milliseconds write_timeout{10000};      // one frame onto the transport
  std::chrono::milliseconds open_timeout{75000};       // SYN to the server's ACK
  std::chrono::milliseconds close_timeout{300000};     // our FIN to the server's FIN
  std::uint32_t max_window = 6291456;                  // receive window per stream
};

// Wakes every coroutine waiting on it; waits and wakes happen on one strand, so a wake
// between a check and the wait cannot be missed.
class Signal {
 public:
  explicit Signal(const kit::asio::any_io_executor& ex) : t_(ex) { t_.expires_at(kit::asio::steady_timer::time_point::max()); }
  kit::awaitable<void> wait();
  void notify() { t_.cancel(); }

 private:
  kit::asio::steady_timer t_;
};

class Session;

// Bytes that are about to be overwritten need no zeroing first.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  std::uint32_t id() const { return id_; }
  // Up to b.size() bytes; asio::error::eof after the peer's FIN, connection_reset after
  // an RST or the session's end, operation_aborted when the caller's operation was
  // cancelled (then nothing was taken).
  kit::awaitable<std::size_t> read_some(kit::asio::mutable_buffer b, kit::error_code& ec);
  // All of `b`, in frames the peer's window allows, copied into the session's outgoing
  // batch (so done once copied, not once on the wire); the count queued so far on error.
  kit::awaitable<std::size_t> write(kit::asio::const_buffer b, kit::error_code& ec);
  // Whether a read now, or a write of `n` bytes, would finish without waiting (for the
  // peer's window or for room in the session's outgoing batch).
  bool read_ready() const;
  bool write_ready(std::size_t n) const;
  // From any thread: what read_some or write would do at once, or 0 when it would have
  // to wait or end (then the strand's read_some or write says why).
  std::size_t try_read(kit::asio::mutable_buffer b);
  std::size_t try_write(kit::asio::const_buffer b);
  // Our half ends (FIN); reading goes on until the peer's FIN.
  void close();
  // Both halves end at once (RST).
  void reset();

  Stream(std::shared_ptr<Session> s, std::uint32_t id);

 private:
  friend class Session;
  enum class State { syn_sent, established, local_closed, remote_closed, closed };
  void on_data(std::size_t n);
  void terminate();  // no more frames either way; wakes everyone
  void maybe_send_window_update();
  // Under in_m_: moves bytes out, and whether half the window is free again.
  std::size_t take_locked(kit::asio::mutable_buffer b, bool& update_due);
  bool update_due_locked(std::uint32_t max) const;
  // Under the session's out_m_: one data frame of what the window allows.
  std::size_t queue_locked(Session& s, kit::asio::const_buffer b);

  std::weak_ptr<Session> session_;
  std::uint32_t id_;
  State state_ = State::syn_sent;
  bool acked_ = false;
  bool remote_fin_ = false;
  bool local_fin_ = false;      // set under the session's out_m_
  std::atomic<bool> reset_ = false;
  // Under in_m_. Only the strand's reader grows buf_; while a frame arrives into
  // [valid_, size) it does so without the lock, and takers keep to [head_, valid_).
  mutable std::mutex in_m_;
  std::vector<std::uint8_t, UninitAllocator<std::uint8_t>> buf_;  // received, not yet read: [head_, valid_)
  std::size_t head_ = 0;
  std::size_t valid_ = 0;  // beyond it, a frame still arriving
  std::uint32_t recv_window_;  // what the peer may still send
  std::uint32_t send_window_ = kInitialWindow;  // under the session's out_m_
  Signal readable_;
  Signal writable_;
  kit::asio::steady_timer timer_;  // open, then close time-out
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the reader, writer and keep-alive on `strand`.
  static std::shared_ptr<Session> start(Strand strand, std::unique_ptr<ByteTransport> t, Options o = {});
  ~Session();

  const Strand& executor() const { return strand_; }
  // A new stream (its SYN queued); null once the session is closing.
  std::shared_ptr<Stream> open_stream();
  // Sends GoAway (normal), then ends the transport.
  void close();
  // Ends every stream and the transport at once, without waiting for a frame still
  // queued or on its way out (a peer that stopped reading cannot hold this up).
  void abort();
  bool closed() const { return closing_; }
  kit::error_code error() const { return error_; }
  kit::awaitable<void> wait_closed();

  Session(Strand strand, std::unique_ptr<ByteTransport> t, Options o);

 private:
  friend class Stream;
  using Bytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;
  // Data frames (and FINs, which must follow their stream's data) are copied into one
  // batch that the writer sends in a single TLS write: a stream's writer is free again
  // as soon as its bytes are copied, and one write carries many streams' frames in
  // full-sized records. The batch starts with room for control frames, which go out in
  // front of the data in the same write.
  static constexpr std::size_t kControlRoom = 64 * kHeaderSize;
  static constexpr std::size_t kBatchBytes = 1024 * 1024;  // writers wait beyond it
  // One timed write: a caller's largest write, and a whole number of full TLS records.
  static constexpr std::size_t kWriteSlice = 64 * 1024;
  bool batch_has_room() const { return batch_.size() < kControlRoom + kBatchBytes; }
  // Under out_m_; true when the writer must be woken.
  bool append_frame_locked(const Header& h, const std::uint8_t* payload);
  void wake_writer_from_any_thread();
  void send_control(const Header& h);
  // Ends every stream; with a code, a GoAway goes out before the transport ends.
  void shutdown(kit::error_code ec, std::optional<GoAway> code = std::nullopt);
  void finish();
  void forget(std::uint32_t id);
  kit::awaitable<void> read_loop();
  kit::awaitable<void> write_loop();
  kit::awaitable<void> keepalive_loop();
  kit::awaitable<void> write_watchdog();
  kit::awaitable<bool> read_exact(std::uint8_t* p, std::size_t n);

  Strand strand_;
  std::unique_ptr<ByteTransport> transport_;
  Options opt_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  // Control frames queued for the writer, which sends them all in one write. Ping
  // answers waiting there are few (a ping beyond them is not answered); a queue past its
  // bound means a peer that floods us while it does not read, which ends the session at
  // once (error no_buffer_space).
  std::vector<std::uint8_t> control_;
  std::size_t ping_answers_ = 0;
  // Guards batch_, writer_idle_ and every stream's send window and local FIN.
  std::mutex out_m_;
  bool writer_idle_ = false;           // the writer waits for frames
  Bytes batch_ = Bytes(kControlRoom);  // being filled
  Bytes sending_;                      // on its way out
  Signal to_write_;
  Signal batch_room_;
  Signal closed_signal_;
  kit::asio::steady_timer ping_deadline_;  // cancelled by the answer to our ping
  kit::asio::steady_timer keepalive_timer_;
  kit::asio::steady_timer write_watch_;
  std::chrono::steady_clock::time_point write_since_;
  bool writing_ = false;
  bool write_timed_out_ = false;
  std::uint32_t ping_id_ = 0;
  std::atomic<bool> closing_ = false;  // GoAway queued; the writer ends the transport after it
  bool closed_ = false;
  kit::error_code error_;
};

}  // namespace quorvel::frp::yamux
