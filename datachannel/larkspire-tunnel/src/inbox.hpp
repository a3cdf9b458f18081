// The main loop's inbox: one queue that every producer other than the peer connection
// pushes into (the signaling task's events through a forwarder, the local WebSocket
// bridges, the ticker). A push takes a mutex and rings an eventfd, so a producer on any
// thread touches nothing of the run time; one queue keeps the sources in arrival order,
// which is as fair as the loop needs.
#pragma once

#include <cstdint>
#include <variant>

#include "signaling.hpp"
#include "webrtc/callback_queue.hpp"

namespace larkspire_tunnel {

struct Tick {};

// An event of a local WebSocket bridge, tagged with the visitor it was opened for.
template <class WsEvent>
struct BridgeEvent {
  std::uint64_t visitor;
  WsEvent event;
};

template <class... Extra>
using InboxOf = larkspire::webrtc::CallbackQueue<std::variant<SignalEvent, Tick, Extra...>>;

}  // namespace larkspire_tunnel
