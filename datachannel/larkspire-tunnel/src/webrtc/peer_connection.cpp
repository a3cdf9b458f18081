#include "webrtc/peer_connection.hpp"

#include <rtc/rtc.h>

#include <array>

#include "webrtc/errors.hpp"
#include "webrtc/sink.hpp"

namespace larkspire::webrtc {

kit::Result<PeerConnection> PeerConnection::create(kit::asio::any_io_executor ex, const Config& config) {
  // The sink holds a library use, taken before the first call into the library.
  auto sink = std::make_shared<detail::Sink>(ex);
  std::vector<const char*> servers;
  for (auto& s : config.ice_servers) servers.push_back(s.c_str());
  rtcConfiguration c{};
  c.iceServers = servers.data();
  c.iceServersCount = static_cast<int>(servers.size());
  c.bindAddress = config.bind_address.empty() ? nullptr : config.bind_address.c_str();
  c.maxMessageSize = static_cast<int>(max_message_size);
  int pc = rtcCreatePeerConnection(&c);
  if (pc < 0) return call_error("rtcCreatePeerConnection", pc);
  // The user pointer first: callbacks registered after it find the sink at once.
  rtcSetUserPointer(pc, sink.get());
  PeerConnection owner(pc, std::move(sink));
  if (int rc = detail::Sink::register_peer(pc); rc < 0) return call_error("注册 PeerConnection 回调", rc);
  return owner;
}

PeerConnection::PeerConnection(PeerConnection&& o) noexcept : id_(std::exchange(o.id_, -1)), sink_(std::move(o.sink_)) {}

PeerConnection& PeerConnection::operator=(PeerConnection&& o) noexcept {
  if (this != &o) {
    release();
    id_ = std::exchange(o.id_, -1);
    sink_ = std::move(o.sink_);
  }
  return *this;
}

PeerConnection::~PeerConnection() { release(); }

void PeerConnection::release() {
  if (id_ < 0) return;
  detail::Sink::unregister_peer(id_);
  rtcDeletePeerConnection(id_);
  id_ = -1;
  // Channels that never reached a reader are deleted here, on the owner's thread; a
  // channel still held elsewhere keeps the sink, and its later events are dropped.
  sink_->queue.close();
  sink_->queue.clear();
  sink_.reset();
}

kit::Status PeerConnection::set_remote_description(std::string_view sdp, std::string_view type) {
  std::string s(sdp), t(type);
  int rc = rtcSetRemoteDescription(id_, s.c_str(), t.c_str());
  if (rc < 0) return call_error("rtcSetRemoteDescription", rc);
  return kit::ok();
}

kit::Status PeerConnection::add_remote_candidate(std::string_view candidate, std::string_view mid) {
  std::string c(candidate), m(mid);
  int rc = rtcAddRemoteCandidate(id_, c.c_str(), m.empty() ? nullptr : m.c_str());
  if (rc < 0) return call_error("rtcAddRemoteCandidate", rc);
  return kit::ok();
}

std::optional<CandidatePair> PeerConnection::selected_candidate_pair() const {
  std::array<char, 512> local{}, remote{};
  int rc = rtcGetSelectedCandidatePair(id_, local.data(), static_cast<int>(local.size()), remote.data(),
                                       static_cast<int>(remote.size()));
  if (rc < 0) return std::nullopt;
  return CandidatePair{local.data(), remote.data()};
}

void PeerConnection::close() {
  if (id_ >= 0) rtcClosePeerConnection(id_);
}

kit::awaitable<std::optional<Event>> PeerConnection::next_event() {
  // The wait keeps the sink: the owner may be dropped meanwhile (its close wakes us).
  auto sink = sink_;
  if (!sink) co_return std::nullopt;
  co_return co_await sink->queue.pop();
}

kit::awaitable<std::optional<Event>> EventSource::next() {
  if (!sink_) co_return std::nullopt;
  co_return co_await sink_->queue.pop();
}

std::optional<Event> PeerConnection::try_next_event() {
  if (!sink_) return std::nullopt;
  return sink_->queue.try_pop();
}

const char* name(PeerState s) {
  static const char* const names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  return names[static_cast<int>(s)];
}
const char* name(IceState s) {
  static const char* const names[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
  return names[static_cast<int>(s)];
}
const char* name(GatheringState s) {
  static const char* const names[] = {"new", "in-progress", "complete"};
  return names[static_cast<int>(s)];
}
const char* name(SignalingState s) {
  static const char* const names[] = {"stable", "have-local-offer", "have-remote-offer", "have-local-pranswer",
                                      "have-remote-pranswer"};
  return names[static_cast<int>(s)];
}

}  // namespace larkspire::webrtc
