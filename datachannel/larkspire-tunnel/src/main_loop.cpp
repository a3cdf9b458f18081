#include "main_loop.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frames.hpp"
#include "inbox.hpp"
#include "keystore.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "kit/utf8.hpp"
#include "signaling.hpp"
#include "webrtc/peer_connection.hpp"

namespace larkspire_tunnel {

namespace asio = kit::asio;
using kit::json::Json;
namespace webrtc = larkspire::webrtc;

namespace {

constexpr std::string_view kApi = "larkspire_tunnel::api";
constexpr auto kTickPeriod = std::chrono::seconds(5);
constexpr std::size_t kLowThreshold = 4u << 20;

using Inbox = InboxOf<>;
using LoopEvent = std::variant<SignalEvent, Tick>;

struct Counters {
  std::uint64_t out_bytes = 0;
  std::uint64_t in_text = 0, in_bin = 0, in_bin_bytes = 0;
  std::uint64_t out_text = 0, out_bin = 0, out_bin_bytes = 0;
};

struct PendingRequest {
  Json head;
  std::vector<frames::Bytes> chunks;
};

struct TunnelState {
  const TunnelConfig& config;
  std::shared_ptr<Inbox> inbox;
  kit::QueueSender<Json> to_relay;
  std::string device_id;
  std::vector<std::pair<std::string, std::string>> pending_candidates;
  std::vector<std::string> ice_servers;
  std::optional<std::string> last_error;
  std::map<std::uint32_t, PendingRequest> pending;
  frames::Reassembler reassembler{frames::kReassemblyLimit};
  std::optional<webrtc::PeerConnection> pc;
  std::optional<webrtc::DataChannel> channel;  // the visitor's channel
  std::uint64_t visitor = 0;                   // counts data channels: one per visitor
  Counters counters;
  bool offer_applied = false;
  bool authenticated = false;
  bool visitor_connected = false;
  bool relay_connected = false;

  ~TunnelState() { reset_peer(); }

  void reset_peer() {
    pending.clear();
    visitor_connected = false;
    if (channel) {
      channel->close();
      channel.reset();
    }
    pc.reset();
    offer_applied = false;
    pending_candidates.clear();
  }
};

std::vector<std::string> to_ice_list(const Json&) { return {}; }  // TEMP until the peer pieces land

void publish_status(TunnelState& st, std::optional<std::uint64_t> buffered) {
  if (!st.config.status_sink) return;
  TunnelStatus s;
  s.relay_connected = st.relay_connected;
  s.authenticated = st.authenticated;
  s.visitor_connected = st.visitor_connected;
  s.device_id = st.device_id;
  s.last_error = st.last_error;
  if (st.pc)
    if (auto pair = st.pc->selected_candidate_pair()) s.candidate_pair = pair->local + " -> " + pair->remote;
  s.buffered_amount = buffered.value_or(0);
  s.out_bytes_5s = st.counters.out_bytes;
  (*st.config.status_sink)(std::move(s));
}

std::uint64_t buffered_amount(const TunnelState& st) {
  if (!st.channel) return 0;
  auto b = st.channel->buffered_amount();
  return b ? *b : 0;
}

void send_signal(TunnelState& st, Json data) {
  st.to_relay.try_push(Json{{"type", "signal"}, {"data", std::move(data)}});
}

// Relay events.
void on_signal(TunnelState& st, SignalEvent ev, asio::any_io_executor ex) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, signal::Connected>) {
          st.relay_connected = true;
        } else if constexpr (std::is_same_v<T, signal::AuthOk>) {
          st.authenticated = true;
          st.last_error.reset();
          if (e.registered) LK_LOG_INFO(kApi, "设备认证成功(含注册/密码更新;设备码已确认)");
          else LK_LOG_INFO(kApi, "设备认证成功");
          auto servers = to_ice_list(e.ice_servers);
          if (!servers.empty()) {
            st.ice_servers = std::move(servers);
            LK_LOG_INFO(kApi, "采用 relay 下发的 ICE 配置({} 条)", st.ice_servers.size());
          }
          publish_status(st, std::nullopt);
        } else if constexpr (std::is_same_v<T, signal::Failed>) {
          LK_LOG_ERROR(kApi, "设备认证失败: {}", e.text);
          st.authenticated = false;
          st.last_error = e.text;
          publish_status(st, std::nullopt);
        } else if constexpr (std::is_same_v<T, signal::IdRotated>) {
          st.device_id = e.code;
          st.last_error = fmt::format("设备码冲突，已自动换发 {}", e.code);
          publish_status(st, std::nullopt);
        } else if constexpr (std::is_same_v<T, signal::Offer>) {
          st.reset_peer();
          auto pc = webrtc::PeerConnection::create(ex, webrtc::Config{st.ice_servers, {}});
          if (!pc) {
            LK_LOG_ERROR(kApi, "创建 PeerConnection 失败: {}", pc.error());
            return;
          }
          if (auto r = pc->set_remote_description(e.sdp, "offer"); !r) {
            LK_LOG_ERROR(kApi, "set_remote_offer 失败: {}", r.error());
            return;
          }
          st.offer_applied = true;
          for (auto& [cand, mid] : st.pending_candidates) (void)pc->add_remote_candidate(cand, mid);
          st.pending_candidates.clear();
          st.pc.emplace(std::move(pc.value()));
          LK_LOG_INFO(kApi, "收到访客 offer,answer 将经信令回传");
        } else if constexpr (std::is_same_v<T, signal::Candidate>) {
          if (st.offer_applied) {
            if (st.pc) (void)st.pc->add_remote_candidate(e.candidate, e.mid);
          } else {
            st.pending_candidates.emplace_back(std::move(e.candidate), std::move(e.mid));
          }
        } else if constexpr (std::is_same_v<T, signal::PeerLeft>) {
          LK_LOG_INFO(kApi, "访客离线");
          st.reset_peer();
          publish_status(st, std::nullopt);
        } else if constexpr (std::is_same_v<T, signal::Disconnected>) {
          LK_LOG_WARN(kApi, "信令断开,清理 PeerConnection");
          st.authenticated = false;
          st.relay_connected = false;
          st.reset_peer();
          publish_status(st, std::nullopt);
        }
      },
      ev);
}

void on_tick(TunnelState& st) {
  std::uint64_t buffered = buffered_amount(st);
  if (kit::log::enabled(kit::log::Level::info, kApi)) {
    const auto& c = st.counters;
    LK_LOG_INFO(kApi, "[诊断] 5s 发 {}KB, bufferedAmount={:.2f}MB, bpQueue={}, ws(in t{} b{}/{}KB, out t{} b{}/{}KB, conns {})",
                c.out_bytes / 1024, static_cast<double>(buffered) / (1024.0 * 1024.0), 0, c.in_text, c.in_bin,
                c.in_bin_bytes / 1024, c.out_text, c.out_bin, c.out_bin_bytes / 1024, 0);
  }
  publish_status(st, buffered);
  st.counters = {};
}

void on_channel_open(TunnelState& st) {
  LK_LOG_INFO(kApi, "DataChannel open,隧道就绪 -> 127.0.0.1:{}", st.config.local_port);
  if (st.channel) (void)st.channel->set_buffered_amount_low_threshold(kLowThreshold);
  st.visitor_connected = true;
  publish_status(st, std::nullopt);
}

void dispatch(TunnelState& st, frames::Frame f);

// Events of the current peer connection and its channels.
void on_pc_event(TunnelState& st, webrtc::Event ev) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, webrtc::LocalDescription>) {
          send_signal(st, Json{{"sdp", {{"type", e.type}, {"sdp", e.sdp}}}});
        } else if constexpr (std::is_same_v<T, webrtc::LocalCandidate>) {
          if (!e.candidate.empty())
            send_signal(st, Json{{"candidate", {{"candidate", e.candidate}, {"sdpMid", e.mid}}}});
        } else if constexpr (std::is_same_v<T, webrtc::IceStateChanged>) {
          LK_LOG_INFO(kApi, "ice state: {}", webrtc::name(e.state));
        } else if constexpr (std::is_same_v<T, webrtc::PeerStateChanged>) {
          LK_LOG_INFO(kApi, "peer state: {}", webrtc::name(e.state));
        } else if constexpr (std::is_same_v<T, webrtc::GatheringStateChanged>) {
          LK_LOG_INFO(kApi, "gathering: {}", webrtc::name(e.state));
        } else if constexpr (std::is_same_v<T, webrtc::ChannelArrived>) {
          // The browser's newest channel replaces an earlier one, and with it the visitor:
          // nothing started for the earlier channel may reach this one.
          if (st.channel) st.channel->close();
          st.channel.emplace(std::move(e.channel));
          ++st.visitor;
          on_channel_open(st);
        } else if constexpr (std::is_same_v<T, webrtc::ChannelOpen>) {
          if (st.channel && st.channel->id() == e.channel) on_channel_open(st);
        } else if constexpr (std::is_same_v<T, webrtc::ChannelClosed>) {
          if (st.channel && st.channel->id() == e.channel) {
            LK_LOG_INFO(kApi, "DataChannel closed");
            st.visitor_connected = false;
          }
        } else if constexpr (std::is_same_v<T, webrtc::ChannelError>) {
          LK_LOG_ERROR(kApi, "DataChannel 错误: {}", e.text);
        } else if constexpr (std::is_same_v<T, webrtc::ChannelMessage>) {
          if (!st.channel || st.channel->id() != e.channel) return;
          if (auto f = st.reassembler.feed(e.bytes)) dispatch(st, std::move(*f));
        } else if constexpr (std::is_same_v<T, webrtc::ChannelBufferedLow>) {
        }
      },
      ev);
}

void dispatch(TunnelState& st, frames::Frame f) {
  switch (f.type) {
    case frames::HTTP_REQ: {
      auto head = kit::json::try_parse(
          std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()),
          kit::json::Duplicates::last_wins);
      st.pending[f.stream_id] = PendingRequest{head ? std::move(*head) : Json::object(), {}};
      break;
    }
    case frames::HTTP_BODY: {
      if (auto it = st.pending.find(f.stream_id); it != st.pending.end()) it->second.chunks.push_back(std::move(f.payload));
      break;
    }
    default:
      LK_LOG_DEBUG(kApi, "未处理帧类型 0x{:02x} id={}", f.type, f.stream_id);
  }
}

kit::awaitable<void> forward_signals(kit::QueueReceiver<SignalEvent> rx, std::shared_ptr<Inbox> inbox) {
  while (auto e = co_await rx.async_pop())
    if (!inbox->push(LoopEvent(std::move(*e)))) co_return;
}

kit::awaitable<void> run_ticker(std::shared_ptr<Inbox> inbox) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    if (!inbox->push(LoopEvent(Tick{}))) co_return;
    due += kTickPeriod;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

kit::awaitable<void> tunnel_main_loop(const TunnelConfig& config, std::shared_ptr<kit::BlockingPool> pool) {
  auto store = config.key_store ? config.key_store : std::make_shared<FileKeyStore>(FileKeyStore::default_dir());
  auto keys = store->load_or_create();
  if (!keys) {
    LK_LOG_ERROR(kApi, "加载设备身份失败: {}", keys.error());
    co_return;
  }
  LK_LOG_INFO(kApi, "设备身份: {}(系统生成的 6 位数字设备码)", keys->device_id);

  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(ex);
  auto [to_relay, relay_messages] = kit::bounded_queue<Json>(std::numeric_limits<std::size_t>::max());
  auto [relay_events, relay_rx] = kit::bounded_queue<SignalEvent>(std::numeric_limits<std::size_t>::max());
  TunnelState st{config, inbox, std::move(to_relay), keys->device_id};

  SignalingContext ctx{config.relay_url,     keys->device_id,       config.device_name,
                       config.access_password, store,                 keys->signing_key,
                       std::move(relay_messages), std::move(relay_events), pool};
  // Each on a strand of its own: the loop's handling must not wait behind theirs.
  asio::co_spawn(asio::make_strand(ex), signaling_loop(std::move(ctx)), asio::detached);
  asio::co_spawn(asio::make_strand(ex), forward_signals(std::move(relay_rx), inbox), asio::detached);
  asio::co_spawn(asio::make_strand(ex), run_ticker(inbox), asio::detached);

  struct CloseInbox {
    std::shared_ptr<Inbox> inbox;
    ~CloseInbox() { inbox->close(); }
  } close_inbox{inbox};

  using namespace asio::experimental::awaitable_operators;
  bool peer_first = false;
  for (;;) {
    std::optional<LoopEvent> ev;
    std::optional<webrtc::Event> pe;
    peer_first = !peer_first;
    if (peer_first && st.pc) pe = st.pc->try_next_event();
    if (!pe) ev = inbox->try_pop();
    if (!ev && !pe && st.pc) pe = st.pc->try_next_event();
    if (!ev && !pe) {
      if (st.pc) {
        auto got = co_await (inbox->pop() || st.pc->next_event());
        if (got.index() == 0) ev = std::move(std::get<0>(got));
        else pe = std::move(std::get<1>(got));
      } else {
        ev = co_await inbox->pop();
      }
    }
    if (pe) {
      on_pc_event(st, std::move(*pe));
    } else if (ev) {
      if (auto* s = std::get_if<SignalEvent>(&*ev)) on_signal(st, std::move(*s), ex);
      else if (std::holds_alternative<Tick>(*ev)) on_tick(st);
    }
  }
}

}  // namespace larkspire_tunnel
