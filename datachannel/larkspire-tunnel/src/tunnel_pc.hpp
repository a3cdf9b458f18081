// The host's WebRTC side of the tunnel: the peer connection that answers one visitor's
// offer (`TunnelPc`), the data-channel slot that the main loop, the peer connection and
// the HTTP replay tasks share, and the relay's ICE servers in the library's address form.
// The host only answers: it never makes an offer or a channel and takes whichever data
// channel the browser opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frames.hpp"
#include "kit/asio.hpp"
#include "kit/json.hpp"
#include "kit/result.hpp"
#include "webrtc/events.hpp"


namespace larkspire_tunnel {

// The relay's ICE server objects ({"urls": string or array, "username", "credential"})
// as libdatachannel addresses: "stun:host", "turn:user:pass@host[?transport=tcp]".
std::vector<std::string> to_ldc_ice(const kit::json::Json& servers);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view s);

// What the back-pressure senders need of a data channel.
class FrameChannel {
 public:
  virtual ~FrameChannel() = default;
  // One binary message.
  virtual kit::Status send(frames::ByteView message) = 0;
  virtual kit::Result<std::size_t> buffered_amount() const = 0;
  virtual kit::Status set_low_threshold(std::size_t bytes) = 0;
  // Closes the channel towards the peer.
  virtual void close() = 0;
};

// A libdatachannel data channel as a FrameChannel; dropping it deletes the channel.
std::unique_ptr<FrameChannel> ldc_frame_channel(larkspire::webrtc::DataChannel channel);

// The data-channel slot: at most one channel, the most recent one the browser opened.
// Every store starts a new generation, so a task that began on one visitor's channel can
// tell it apart from the next one's. The lock is held for one reading, one send or one
// threshold change, never across a wait.
class DcSlot {
 public:
  // Replaces the channel (the earlier one is closed and dropped, outside the lock) and
  // returns the new generation. `owner` names the peer connection it came from.
  std::uint64_t store(std::unique_ptr<FrameChannel> channel, std::uintptr_t owner = 0);
  // Takes the channel out (nothing when empty).
  std::unique_ptr<FrameChannel> take();
  // Takes it out only when it came from `owner`.
  std::unique_ptr<FrameChannel> take_if_owner(std::uintptr_t owner);
  bool has_channel() const;
  // The generation of the channel held now; 0 when empty.
  std::uint64_t generation() const;

  // Runs `f(channel)` under the lock when a channel is held (and, with `generation`, only
  // when it is that one); false otherwise.
  template <class F>
  bool with(F&& f, std::optional<std::uint64_t> generation = std::nullopt) {
    std::lock_guard lk(mutex_);
    if (!channel_ || (generation && *generation != generation_)) return false;
    f(*channel_);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<FrameChannel> channel_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_generation_ = 1;
  std::uintptr_t owner_ = 0;
};
using DcSlotPtr = std::shared_ptr<DcSlot>;

// Peer events for the main loop.
namespace pc_event {
// The answer to send to the relay ("answer", "offer", "pranswer" or "rollback").
using LocalDescription = larkspire::webrtc::LocalDescription;
// Never an empty candidate (the library's end-of-candidates mark is not passed on).
using LocalCandidate = larkspire::webrtc::LocalCandidate;
// The library's state names ("new", "connecting", ..., "in-progress", "complete").
struct PeerState {
  std::string name;
};
struct IceState {
  std::string name;
};
struct GatheringState {
  std::string name;
};
}  // namespace pc_event
using PcEvent = std::variant<pc_event::LocalDescription, pc_event::LocalCandidate, pc_event::PeerState,
                             pc_event::IceState, pc_event::GatheringState>;

// Data-channel events, each with the slot generation of the channel it concerns.
namespace dc_event {
struct Open {};
struct Closed {};
struct Message {
  frames::Bytes bytes;
};
struct BufferedAmountLow {};
}  // namespace dc_event
struct DcEvent {
  std::uint64_t generation = 0;
  std::variant<dc_event::Open, dc_event::Closed, dc_event::Message, dc_event::BufferedAmountLow> what;
};

// Called on the run time (never on the library's threads), under the connection's lock:
// they must not wait and must not call back into the TunnelPc.
using PcEventSink = std::function<void(PcEvent)>;
using DcEventSink = std::function<void(DcEvent)>;

struct TunnelPcOptions {
  std::vector<std::string> ice_servers;  // libdatachannel addresses (to_ldc_ice)
  // Local address to gather candidates on; empty: every interface. Only a test that runs
  // both peers on the loopback address needs it.
  std::string bind_address;
};

// A shared handle of one peer connection. Copies share it; when the last one goes the
// connection is deleted, its channel (if it is still in the slot) taken out and closed,
// and from then on none of its events reaches the sinks.
class TunnelPc {
 public:
  // Creates the connection and starts passing its events on, on `ex`. Arriving channels
  // go into `slot` (replacing the one there) and are announced as dc_event::Open.
  static kit::Result<TunnelPc> create(kit::asio::any_io_executor ex, const TunnelPcOptions& options,
                                      PcEventSink pc_events, DcEventSink dc_events, DcSlotPtr slot);

  // Parses the browser's SDP ("SDP 解析失败: ..." when it is not one) and sets it as the
  // remote offer; the library answers through pc_event::LocalDescription.
  kit::Status set_remote_offer(std::string_view sdp);
  kit::Status add_remote_candidate(std::string_view candidate, std::string_view mid);
  // (local candidate, remote candidate) of the selected pair, once there is one.
  std::optional<std::pair<std::string, std::string>> selected_candidate_pair() const;

  struct Inner;

 private:
  explicit TunnelPc(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace larkspire_tunnel
