// Every callback that the library calls, on its own threads. Each one only builds an
// event and puts it on the owner's queue; none waits, none touches the run time.
#include <rtc/rtc.h>

#include <string>

#include "webrtc/sink.hpp"
#include "webrtc/text.hpp"

namespace larkspire::webrtc::detail {
namespace {

Sink& sink_of(void* ptr) { return *static_cast<Sink*>(ptr); }

void on_local_description(int, const char* sdp, const char* type, void* ptr) {
  sink_of(ptr).queue.push(Event{LocalDescription{sdp ? sdp : "", type ? type : ""}});
}

void on_local_candidate(int, const char* cand, const char* mid, void* ptr) {
  sink_of(ptr).queue.push(Event{LocalCandidate{cand ? cand : "", mid ? mid : ""}});
}

void on_state(int, rtcState s, void* ptr) {
  sink_of(ptr).queue.push(Event{PeerStateChanged{static_cast<PeerState>(s)}});
}

void on_ice_state(int, rtcIceState s, void* ptr) {
  sink_of(ptr).queue.push(Event{IceStateChanged{static_cast<IceState>(s)}});
}

void on_gathering_state(int, rtcGatheringState s, void* ptr) {
  sink_of(ptr).queue.push(Event{GatheringStateChanged{static_cast<GatheringState>(s)}});
}

void on_signaling_state(int, rtcSignalingState s, void* ptr) {
  sink_of(ptr).queue.push(Event{SignalingStateChanged{static_cast<SignalingState>(s)}});
}

// The library has already given the channel the peer connection's user pointer.
void on_data_channel(int, int dc, void* ptr) {
  Sink& sink = sink_of(ptr);
  Event arrived{ChannelArrived{Sink::make_channel(dc, sink.shared_from_this())}};
  {
    std::lock_guard lk(sink.arrival);
    // The owner goes first, then the channel's callbacks: a stored "open" replays as soon
    // as its callback is set, and must come after the channel it belongs to. Messages
    // wait in the library until the message callback is set.
    if (sink.queue.push(arrived)) {
      Sink::register_channel(dc);
      return;
    }
  }
  // Nobody reads any more: `arrived` deletes the channel, outside the arrival lock that
  // its destructor takes.
}

void on_open(int id, void* ptr) { sink_of(ptr).queue.push(Event{ChannelOpen{id}}); }

void on_closed(int id, void* ptr) { sink_of(ptr).queue.push(Event{ChannelClosed{id}}); }

void on_error(int id, const char* error, void* ptr) {
  sink_of(ptr).queue.push(Event{ChannelError{id, with_replacement(error ? error : "")}});
}

// A negative size is a text message of -size bytes counting its terminating NUL.
void on_message(int id, const char* message, int size, void* ptr) {
  bool binary = size >= 0;
  std::size_t n = binary ? static_cast<std::size_t>(size) : static_cast<std::size_t>(-size - 1);
  auto* p = reinterpret_cast<const std::uint8_t*>(message);
  sink_of(ptr).queue.push(Event{ChannelMessage{id, std::vector<std::uint8_t>(p, p + n), binary}});
}

void on_buffered_low(int id, void* ptr) { sink_of(ptr).queue.push(Event{ChannelBufferedLow{id}}); }

}  // namespace

int Sink::register_peer(int pc) {
  int rc = 0;
  auto take = [&](int r) { if (r < 0 && rc == 0) rc = r; };
  take(rtcSetLocalDescriptionCallback(pc, on_local_description));
  take(rtcSetLocalCandidateCallback(pc, on_local_candidate));
  take(rtcSetStateChangeCallback(pc, on_state));
  take(rtcSetIceStateChangeCallback(pc, on_ice_state));
  take(rtcSetGatheringStateChangeCallback(pc, on_gathering_state));
  take(rtcSetSignalingStateChangeCallback(pc, on_signaling_state));
  take(rtcSetDataChannelCallback(pc, on_data_channel));
  return rc;
}

// Setting a callback to null takes the lock that the library holds while it runs that
// callback: each of these waits for a running call to end.
void Sink::unregister_peer(int pc) {
  rtcSetDataChannelCallback(pc, nullptr);
  rtcSetLocalDescriptionCallback(pc, nullptr);
  rtcSetLocalCandidateCallback(pc, nullptr);
  rtcSetStateChangeCallback(pc, nullptr);
  rtcSetIceStateChangeCallback(pc, nullptr);
  rtcSetGatheringStateChangeCallback(pc, nullptr);
  rtcSetSignalingStateChangeCallback(pc, nullptr);
}

void Sink::register_channel(int dc) {
  rtcSetOpenCallback(dc, on_open);
  rtcSetClosedCallback(dc, on_closed);
  rtcSetErrorCallback(dc, on_error);
  rtcSetBufferedAmountLowCallback(dc, on_buffered_low);
  rtcSetMessageCallback(dc, on_message);
}

void Sink::unregister_channel(int dc) {
  rtcSetMessageCallback(dc, nullptr);
  rtcSetBufferedAmountLowCallback(dc, nullptr);
  rtcSetErrorCallback(dc, nullptr);
  rtcSetClosedCallback(dc, nullptr);
  rtcSetOpenCallback(dc, nullptr);
}

}  // namespace larkspire::webrtc::detail
