// The host side of the WebRTC tests: our owner on a run time of its own, its events kept
// for the test body, the signaling passed to a line peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kit/asio.hpp"
#include "line_peer.hpp"
#include "webrtc/peer_connection.hpp"

namespace lk::test {

namespace webrtc = larkspire::webrtc;

// What one connection reported so far.
struct Seen {
  std::vector<webrtc::PeerState> states;
  std::optional<webrtc::DataChannel> channel;
  int opens = 0;
  int closes = 0;
  int buffered_lows = 0;
  std::vector<std::vector<std::uint8_t>> messages;
  std::size_t message_bytes = 0;
  bool keep_messages = true;  // off: only counted
  bool ended = false;         // the event stream ended
  bool reached(webrtc::PeerState s) const {
    for (auto x : states)
      if (x == s) return true;
    return false;
  }
};

// One peer connection answering the line peer's offer.
class Session {
 public:
  Session(kit::asio::io_context& io, LinePeer& peer, bool tamper_answer = false);
  ~Session();

  // Runs the signaling until the channel is open, or the connection failed or closed.
  bool connect(bool tamper_offer = false, std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits until `pred` holds for what was seen.
  bool wait(const std::function<bool(const Seen&)>& pred, std::chrono::seconds limit = std::chrono::seconds(60));
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mutex_);
    return f(seen_);
  }
  webrtc::PeerConnection& pc() { return *pc_; }
  // Drops the owners (channel first) and waits for the event loop to see the end.
  void drop();

 private:
  kit::awaitable<void> pump();
  kit::asio::io_context& io_;
  LinePeer& peer_;
  bool tamper_answer_;
  std::optional<webrtc::PeerConnection> pc_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Seen seen_;
};

// A run time of one thread that lives for the test.
class Runtime {
 public:
  Runtime() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~Runtime() {
    guard_.reset();
    thread_.join();
  }
  kit::asio::io_context io;

 private:
  kit::asio::executor_work_guard<kit::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace lk::test
