// What a peer connection and its data channels report, as values handed to the run time.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "webrtc/data_channel.hpp"

namespace larkspire::webrtc {

enum class PeerState { fresh, connecting, connected, disconnected, failed, closed };
enum class IceState { fresh, checking, connected, completed, failed, disconnected, closed };
enum class GatheringState { fresh, in_progress, complete };
enum class SignalingState { stable, have_local_offer, have_remote_offer, have_local_pranswer, have_remote_pranswer };

// Names as the library writes them ("new", "connecting", ..., "in-progress", ...).
const char* name(PeerState s);
const char* name(IceState s);
const char* name(GatheringState s);
const char* name(SignalingState s);

// Our description, made by the library once a remote offer is set: send it to the peer.
struct LocalDescription {
  std::string sdp;
  std::string type;  // "answer", "offer", "pranswer" or "rollback"
};
struct LocalCandidate {
  std::string candidate;
  std::string mid;
};
struct PeerStateChanged {
  PeerState state;
};
struct IceStateChanged {
  IceState state;
};
struct GatheringStateChanged {
  GatheringState state;
};
struct SignalingStateChanged {
  SignalingState state;
};
// The peer opened a channel; its owner travels in the event. Its own events follow it.
struct ChannelArrived {
  DataChannel channel;
};
// The events of one channel, by its id. ChannelOpen can come for a channel that has
// already arrived open.
struct ChannelOpen {
  int channel;
};
struct ChannelClosed {
  int channel;
};
struct ChannelError {
  int channel;
  std::string text;
};
struct ChannelMessage {
  int channel;
  std::vector<std::uint8_t> bytes;
  bool binary;
};
struct ChannelBufferedLow {
  int channel;
};

using Event = std::variant<LocalDescription, LocalCandidate, PeerStateChanged, IceStateChanged,
                           GatheringStateChanged, SignalingStateChanged, ChannelArrived, ChannelOpen,
                           ChannelClosed, ChannelError, ChannelMessage, ChannelBufferedLow>;

}  // namespace larkspire::webrtc
