#include "tunnel_pc.hpp"

#include <fmt/format.h>

#include "kit/log.hpp"
#include "log_targets.hpp"
#include "webrtc/peer_connection.hpp"

namespace larkspire_tunnel {

namespace webrtc = larkspire::webrtc;

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string string_member(const kit::json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class LdcChannel final : public FrameChannel {
 public:
  explicit LdcChannel(webrtc::DataChannel ch) : ch_(std::move(ch)) {}
  kit::Status send(frames::ByteView message) override { return ch_.send(message); }
  kit::Result<std::size_t> buffered_amount() const override { return ch_.buffered_amount(); }
  kit::Status set_low_threshold(std::size_t bytes) override { return ch_.set_buffered_amount_low_threshold(bytes); }
  void close() override { ch_.close(); }
  int id() const { return ch_.id(); }

 private:
  webrtc::DataChannel ch_;
};

// A light check that the text is an SDP session at all; the library reads the rest.
kit::Status check_sdp(std::string_view sdp) {
  if (!sdp.starts_with("v=")) return kit::fail("SDP 解析失败: 缺少 v= 行");
  std::size_t at = 0, line = 0;
  while (at < sdp.size()) {
    auto end = sdp.find('\n', at);
    std::string_view l = sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (l.ends_with('\r')) l.remove_suffix(1);
    ++line;
    if (!l.empty() && (l.size() < 2 || l[1] != '=' || l[0] < 'a' || l[0] > 'z'))
      return kit::fail(fmt::format("SDP 解析失败: 第 {} 行不是 x=... 形式", line));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return kit::ok();
}

}  // namespace

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<std::string> to_ldc_ice(const kit::json::Json& servers) {
  std::vector<std::string> out;
  if (!servers.is_array()) return out;
  for (const auto& server : servers) {
    if (!server.is_object()) continue;
    auto it = server.find("urls");
    if (it == server.end()) continue;
    std::vector<const kit::json::Json*> urls;
    if (it->is_array()) {
      for (const auto& u : *it) urls.push_back(&u);
    } else {
      urls.push_back(&*it);
    }
    for (const auto* u : urls) {
      if (!u->is_string()) continue;
      const std::string& url = u->get_ref<const std::string&>();
      auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      std::string scheme = url.substr(0, colon);
      std::string rest = url.substr(colon + 1);
      std::string host = rest;
      std::optional<std::string> transport;
      if (auto q = rest.find("?transport="); q != std::string::npos) {
        host = rest.substr(0, q);
        transport = rest.substr(q + 11);
      }
      if (scheme == "stun") {
        out.push_back("stun:" + host);
      } else if (scheme == "turn" || scheme == "turns") {
        std::string a = scheme + ":" + percent_encode(string_member(server, "username")) + ":" +
                        percent_encode(string_member(server, "credential")) + "@" + host;
        if (transport && *transport == "tcp") a += "?transport=tcp";
        out.push_back(std::move(a));
      }
    }
  }
  return out;
}

std::unique_ptr<FrameChannel> ldc_frame_channel(webrtc::DataChannel channel) {
  return std::make_unique<LdcChannel>(std::move(channel));
}

std::uint64_t DcSlot::store(std::unique_ptr<FrameChannel> channel, std::uintptr_t owner) {
  std::unique_ptr<FrameChannel> old;
  std::uint64_t g;
  {
    std::lock_guard lk(mutex_);
    old = std::exchange(channel_, std::move(channel));
    g = generation_ = next_generation_++;
    owner_ = owner;
  }
  if (old) old->close();
  return g;
}

std::unique_ptr<FrameChannel> DcSlot::take() {
  std::lock_guard lk(mutex_);
  generation_ = 0;
  owner_ = 0;
  return std::move(channel_);
}

std::unique_ptr<FrameChannel> DcSlot::take_if_owner(std::uintptr_t owner) {
  std::lock_guard lk(mutex_);
  if (!channel_ || owner_ != owner) return nullptr;
  generation_ = 0;
  owner_ = 0;
  return std::move(channel_);
}

bool DcSlot::has_channel() const {
  std::lock_guard lk(mutex_);
  return channel_ != nullptr;
}

std::uint64_t DcSlot::generation() const {
  std::lock_guard lk(mutex_);
  return generation_;
}

// The connection and what its forwarding task shares with it. The forwarder posts under
// `mutex` only while `alive`: once the last handle has gone, nothing of this visitor
// reaches the main loop any more, even an event the forwarder had already taken.
struct TunnelPc::Inner {
  std::mutex mutex;
  bool alive = true;
  std::optional<webrtc::PeerConnection> pc;
  PcEventSink pc_events;
  DcEventSink dc_events;
  DcSlotPtr slot;
  // The channel this connection put into the slot: its library id and slot generation.
  int channel_id = -1;
  std::uint64_t generation = 0;

  ~Inner() {
    {
      std::lock_guard lk(mutex);
      alive = false;
    }
    auto mine = slot->take_if_owner(reinterpret_cast<std::uintptr_t>(this));
    if (mine) mine->close();
    mine.reset();
    pc.reset();  // unregisters the callbacks and deletes the connection
  }
};

namespace {

// Turns the library's events into the main loop's, on the run time.
kit::awaitable<void> forward(std::weak_ptr<TunnelPc::Inner> weak, webrtc::EventSource source) {
  for (;;) {
    auto ev = co_await source.next();
    if (!ev) co_return;
    auto inner = weak.lock();
    if (!inner) co_return;
    std::optional<webrtc::DataChannel> arrived;
    std::unique_lock lk(inner->mutex);
    if (!inner->alive) co_return;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, webrtc::LocalDescription>) {
            inner->pc_events(std::move(e));
          } else if constexpr (std::is_same_v<E, webrtc::LocalCandidate>) {
            // An empty candidate only marks the end of gathering.
            if (!e.candidate.empty()) inner->pc_events(std::move(e));
          } else if constexpr (std::is_same_v<E, webrtc::PeerStateChanged>) {
            inner->pc_events(pc_event::PeerState{webrtc::name(e.state)});
          } else if constexpr (std::is_same_v<E, webrtc::IceStateChanged>) {
            inner->pc_events(pc_event::IceState{webrtc::name(e.state)});
          } else if constexpr (std::is_same_v<E, webrtc::GatheringStateChanged>) {
            inner->pc_events(pc_event::GatheringState{webrtc::name(e.state)});
          } else if constexpr (std::is_same_v<E, webrtc::ChannelArrived>) {
            inner->channel_id = e.channel.id();
            inner->generation =
                inner->slot->store(ldc_frame_channel(std::move(e.channel)), reinterpret_cast<std::uintptr_t>(inner.get()));
            inner->dc_events(DcEvent{inner->generation, dc_event::Open{}});
          } else if constexpr (std::is_same_v<E, webrtc::ChannelOpen>) {
            if (e.channel == inner->channel_id) inner->dc_events(DcEvent{inner->generation, dc_event::Open{}});
          } else if constexpr (std::is_same_v<E, webrtc::ChannelClosed>) {
            if (e.channel == inner->channel_id) inner->dc_events(DcEvent{inner->generation, dc_event::Closed{}});
          } else if constexpr (std::is_same_v<E, webrtc::ChannelMessage>) {
            if (e.channel == inner->channel_id)
              inner->dc_events(DcEvent{inner->generation, dc_event::Message{std::move(e.bytes)}});
          } else if constexpr (std::is_same_v<E, webrtc::ChannelBufferedLow>) {
            if (e.channel == inner->channel_id) inner->dc_events(DcEvent{inner->generation, dc_event::BufferedAmountLow{}});
          } else if constexpr (std::is_same_v<E, webrtc::ChannelError>) {
            LK_LOG_ERROR(log_target::webrtc, "DataChannel 错误: {}", e.text);
          }
        },
        *ev);
    lk.unlock();
    // The last handle may have gone meanwhile: this task then tears the connection down,
    // which its own wait does not need any more.
    inner.reset();
  }
}

}  // namespace

kit::Result<TunnelPc> TunnelPc::create(kit::asio::any_io_executor ex, const TunnelPcOptions& options,
                                       PcEventSink pc_events, DcEventSink dc_events, DcSlotPtr slot) {
  auto pc = webrtc::PeerConnection::create(ex, {.ice_servers = options.ice_servers, .bind_address = options.bind_address});
  if (!pc) return kit::fail(pc.error());
  auto inner = std::make_shared<Inner>();
  inner->pc.emplace(std::move(pc.value()));
  inner->pc_events = std::move(pc_events);
  inner->dc_events = std::move(dc_events);
  inner->slot = std::move(slot);
  kit::asio::co_spawn(ex, forward(inner, inner->pc->events()), kit::asio::detached);
  return TunnelPc(std::move(inner));
}

kit::Status TunnelPc::set_remote_offer(std::string_view sdp) {
  if (auto st = check_sdp(sdp); !st) return st;
  std::lock_guard lk(inner_->mutex);
  return inner_->pc->set_remote_description(sdp, "offer");
}

kit::Status TunnelPc::add_remote_candidate(std::string_view candidate, std::string_view mid) {
  std::lock_guard lk(inner_->mutex);
  return inner_->pc->add_remote_candidate(candidate, mid);
}

std::optional<std::pair<std::string, std::string>> TunnelPc::selected_candidate_pair() const {
  std::lock_guard lk(inner_->mutex);
  auto p = inner_->pc->selected_candidate_pair();
  if (!p) return std::nullopt;
  return std::make_pair(std::move(p->local), std::move(p->remote));
}

}  // namespace larkspire_tunnel
