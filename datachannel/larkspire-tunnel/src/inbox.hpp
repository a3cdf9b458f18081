// The main loop's inbox: one queue that every producer pushes into (the signaling task's
// events through a forwarder, the peer connection and its data channel, the local
// WebSocket bridges, the ticker). A push takes a mutex and rings an eventfd, so a producer
// on any thread touches nothing of the loop's objects; one queue keeps the sources in
// arrival order, which is as fair as the loop needs.
#pragma once

#include <cstdint>
#include <variant>

#include "local_ws.hpp"
#include "signaling.hpp"
#include "tunnel_pc.hpp"
#include "webrtc/callback_queue.hpp"

namespace larkspire_tunnel {

struct Tick {};

// An event of a peer connection, with the serial of the connection it came from: one
// queued before a reset must not reach the next visitor's connection.
struct PeerEvent {
  std::uint64_t pc;
  PcEvent event;
};

// An event of a local WebSocket bridge, with the channel generation it was opened on.
struct BridgeEvent {
  std::uint64_t generation;
  WsEvent event;
};

using LoopEvent = std::variant<SignalEvent, PeerEvent, DcEvent, BridgeEvent, Tick>;
using Inbox = larkspire::webrtc::CallbackQueue<LoopEvent>;

}  // namespace larkspire_tunnel
