// The state that a peer connection and its data channels share with the library's
// callbacks: the event queue and the library use. The library's user pointer of the peer
// connection and of each of its channels points at it; the owners keep it alive until
// their callbacks are unregistered.
#pragma once

#include <memory>
#include <mutex>

#include "webrtc/callback_queue.hpp"
#include "webrtc/events.hpp"
#include "webrtc/library.hpp"

namespace larkspire::webrtc::detail {

struct Sink : std::enable_shared_from_this<Sink> {
  explicit Sink(kit::asio::any_io_executor ex) : queue(ex) {}

  LibraryUse use;
  CallbackQueue<Event> queue;
  // Held by the arrival callback while it hands a new channel over and registers the
  // channel's callbacks, so that an owner dropped at once unregisters them after that.
  std::mutex arrival;

  // Registers the callbacks of a peer connection or of a channel (callbacks.cpp).
  static int register_peer(int pc);
  static void unregister_peer(int pc);
  static void register_channel(int dc);
  static void unregister_channel(int dc);

  static DataChannel make_channel(int dc, std::shared_ptr<Sink> sink) { return DataChannel(dc, std::move(sink)); }
};

}  // namespace larkspire::webrtc::detail
