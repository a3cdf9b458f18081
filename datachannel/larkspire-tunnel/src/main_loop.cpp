#include "main_loop.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "back_pressure.hpp"
#include "frames.hpp"
#include "inbox.hpp"
#include "keystore.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "kit/utf8.hpp"
#include "local_http.hpp"
#include "local_ws.hpp"
#include "log_targets.hpp"
#include "replay_tasks.hpp"
#include "signaling.hpp"
#include "tunnel_pc.hpp"

namespace larkspire_tunnel {

namespace asio = kit::asio;
using kit::json::Json;

namespace {

constexpr auto kTickPeriod = std::chrono::seconds(5);
// Remote candidates waiting for their offer come from outside (the relay passes on
// whatever a visitor sends), so only the newest few hundred are kept.
constexpr std::size_t kMaxPendingCandidates = 256;

struct Counters {
  std::uint64_t in_text = 0, in_bin = 0, in_bin_bytes = 0;
  std::uint64_t out_text = 0, out_bin = 0, out_bin_bytes = 0;
};

struct Bridge {
  WsEntry entry;
  std::uint64_t generation;  // the channel it was opened on
};

std::string_view text_of(const frames::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct TunnelState {
  TunnelState(const TunnelConfig& c, asio::any_io_executor e, std::shared_ptr<Inbox> in, kit::QueueSender<Json> relay,
              std::string id, std::shared_ptr<kit::BlockingPool> p)
      : config(c), ex(std::move(e)), inbox(std::move(in)), to_relay(std::move(relay)), device_id(std::move(id)),
        pool(std::move(p)), sender(slot, ex) {}
  ~TunnelState() { reset_peer(); }

  const TunnelConfig& config;
  asio::any_io_executor ex;  // the loop's strand
  std::shared_ptr<Inbox> inbox;
  kit::QueueSender<Json> to_relay;
  std::string device_id;
  std::shared_ptr<kit::BlockingPool> pool;
  // Candidates that arrived since the last reset while no offer was applied, oldest first.
  std::deque<std::pair<std::string, std::string>> pending_candidates;
  std::vector<std::string> ice_servers;
  std::optional<std::string> last_error;
  DcSlotPtr slot = std::make_shared<DcSlot>();
  BpSender sender;  // the loop's own: WebSocket traffic and short answers
  PendingRequests pending;
  ReplayTasks replays;
  std::map<std::uint32_t, Bridge> bridges;
  frames::Reassembler reassembler{frames::kReassemblyLimit};
  std::optional<TunnelPc> pc;
  std::uint64_t pc_serial = 0;       // of the current peer connection
  std::uint64_t visitor_channel = 0;  // slot generation the visitor state belongs to
  Counters counters;
  bool offer_applied = false;
  bool authenticated = false;
  bool visitor_connected = false;
  bool relay_connected = false;

  void shutdown_bridges() {
    for (auto& [id, b] : bridges) b.entry.commands.try_push(WsCommand(ws_command::Shutdown{}));
    bridges.clear();
  }

  // Everything of one visitor's channel: its bridges, unfinished requests and frames.
  void forget_channel() {
    shutdown_bridges();
    pending.clear();
    replays.new_visitor();
    sender.clear();
    reassembler = frames::Reassembler(frames::kReassemblyLimit);
  }

  // The current visitor's connection and channel; the pending candidates stay.
  void drop_visitor() {
    forget_channel();
    visitor_connected = false;
    if (auto ch = slot->take()) ch->close();
    pc.reset();
    offer_applied = false;
  }

  void reset_peer() {
    drop_visitor();
    pending_candidates.clear();
  }

  void keep_candidate(std::string candidate, std::string mid) {
    pending_candidates.emplace_back(std::move(candidate), std::move(mid));
    if (pending_candidates.size() > kMaxPendingCandidates) {
      LK_LOG_WARN(log_target::api, "待处理 ICE 候选过多({}),丢弃最早的一条", pending_candidates.size());
      pending_candidates.pop_front();
    }
  }

  void send(frames::Bytes frame) {
    if (auto closed = sender.send(std::move(frame))) {
      // The stream's frames were dropped for overflow; its bridge ends with them.
      if (auto it = bridges.find(*closed); it != bridges.end()) {
        it->second.entry.commands.try_push(WsCommand(ws_command::Shutdown{}));
        bridges.erase(it);
      }
    }
  }
};

void publish_status(TunnelState& st, std::optional<std::uint64_t> buffered) {
  if (!st.config.status_sink) return;
  TunnelStatus s;
  s.relay_connected = st.relay_connected;
  s.authenticated = st.authenticated;
  s.visitor_connected = st.visitor_connected;
  s.device_id = st.device_id;
  s.last_error = st.last_error;
  if (st.pc)
    if (auto pair = st.pc->selected_candidate_pair()) s.candidate_pair = pair->first + " -> " + pair->second;
  s.buffered_amount = buffered.value_or(0);
  s.out_bytes_5s = st.sender.sent_bytes();
  (*st.config.status_sink)(std::move(s));
}

std::uint64_t buffered_amount(TunnelState& st) {
  std::uint64_t amount = 0;
  st.slot->with([&](FrameChannel& ch) {
    if (auto b = ch.buffered_amount()) amount = *b;
  });
  return amount;
}

void send_signal(TunnelState& st, Json data) {
  st.to_relay.try_push(Json{{"type", "signal"}, {"data", std::move(data)}});
}

void on_offer(TunnelState& st, const std::string& sdp) {
  // A visitor's browser may trickle candidates before the relay delivers its offer: they
  // survive this reset and go to the connection once the offer is applied. A failed
  // offer leaves them waiting for the next one.
  st.drop_visitor();
  std::uint64_t serial = ++st.pc_serial;
  std::weak_ptr<Inbox> inbox = st.inbox;
  auto pc = TunnelPc::create(
      st.ex, TunnelPcOptions{st.ice_servers, {}},
      [inbox, serial](PcEvent e) {
        if (auto in = inbox.lock()) in->push(LoopEvent(PeerEvent{serial, std::move(e)}));
      },
      [inbox](DcEvent e) {
        if (auto in = inbox.lock()) in->push(LoopEvent(std::move(e)));
      },
      st.slot);
  if (!pc) {
    LK_LOG_ERROR(log_target::api, "创建 PeerConnection 失败: {}", pc.error());
    return;
  }
  if (auto r = pc->set_remote_offer(sdp); !r) {
    LK_LOG_ERROR(log_target::api, "set_remote_offer 失败: {}", r.error());
    return;
  }
  st.offer_applied = true;
  for (auto& [cand, mid] : st.pending_candidates) (void)pc->add_remote_candidate(cand, mid);
  st.pending_candidates.clear();
  st.pc.emplace(std::move(pc.value()));
  LK_LOG_INFO(log_target::api, "收到访客 offer,answer 将经信令回传");
}

void on_signal(TunnelState& st, SignalEvent& ev) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, signal::Connected>) {
          st.relay_connected = true;
        } else if constexpr (std::is_same_v<T, signal::AuthOk>) {
          st.authenticated = true;
          st.last_error.reset();
          if (e.registered) LK_LOG_INFO(log_target::api, "设备认证成功(含注册/密码更新;设备码已确认)");
          else LK_LOG_INFO(log_target::api, "设备认证成功");
          auto servers = to_ldc_ice(e.ice_servers);
          if (!servers.empty()) {
            st.ice_servers = std::move(servers);
            LK_LOG_INFO(log_target::api, "采用 relay 下发的 ICE 配置({} 条)", st.ice_servers.size());
          }
          publish_status(st, std::nullopt);
        } else if constexpr (std::is_same_v<T, signal::Failed>) {
          LK_LOG_ERROR(log_target::api, "设备认证失败: {}", e.text);
          st.authenticated = false;
          st.last_error = e.text;
          publish_status(st, std::nullopt);
        } else if constexpr (std::is_same_v<T, signal::IdRotated>) {
          st.device_id = e.code;
          st.last_error = fmt::format("设备码冲突，已自动换发 {}", e.code);
          publish_status(st, std::nullopt);
        } else if constexpr (std::is_same_v<T, signal::Offer>) {
          on_offer(st, e.sdp);
        } else if constexpr (std::is_same_v<T, signal::Candidate>) {
          if (st.offer_applied) {
            if (st.pc) (void)st.pc->add_remote_candidate(e.candidate, e.mid);
          } else {
            st.keep_candidate(std::move(e.candidate), std::move(e.mid));
          }
        } else if constexpr (std::is_same_v<T, signal::PeerLeft>) {
          LK_LOG_INFO(log_target::api, "访客离线");
          st.reset_peer();
          publish_status(st, std::nullopt);
        } else if constexpr (std::is_same_v<T, signal::Disconnected>) {
          LK_LOG_WARN(log_target::api, "信令断开,清理 PeerConnection");
          st.authenticated = false;
          st.relay_connected = false;
          st.reset_peer();
          publish_status(st, std::nullopt);
        }
      },
      ev);
}

void on_pc_event(TunnelState& st, PeerEvent& pe) {
  if (pe.pc != st.pc_serial || !st.pc) return;  // of a connection already dropped
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, pc_event::LocalDescription>) {
          send_signal(st, Json{{"sdp", {{"type", e.type}, {"sdp", e.sdp}}}});
        } else if constexpr (std::is_same_v<T, pc_event::LocalCandidate>) {
          send_signal(st, Json{{"candidate", {{"candidate", e.candidate}, {"sdpMid", e.mid}}}});
        } else if constexpr (std::is_same_v<T, pc_event::IceState>) {
          LK_LOG_INFO(log_target::api, "ice state: {}", e.name);
        } else if constexpr (std::is_same_v<T, pc_event::PeerState>) {
          LK_LOG_INFO(log_target::api, "peer state: {}", e.name);
        } else if constexpr (std::is_same_v<T, pc_event::GatheringState>) {
          LK_LOG_INFO(log_target::api, "gathering: {}", e.name);
        }
      },
      pe.event);
}

// The protocol list as logged: the session token that the viewer passes as a protocol
// stays out of the log file.
std::string protocols_for_log(const std::vector<std::string>& protocols) {
  std::string out = "[";
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i) out += ", ";
    const std::string& p = protocols[i];
    out += '"';
    out += p.starts_with("auth.") ? std::string("auth.<redacted>") : kit::utf8::lossy(p);
    out += '"';
  }
  return out + "]";
}

kit::awaitable<void> open_bridge(TunnelState& st, std::uint32_t id, const frames::Bytes& payload) {
  auto meta = parse_ws_open_meta(payload);
  if (!meta) co_return;
  LK_LOG_INFO(log_target::api, "WS_OPEN id={} path={} protocols={}", id, kit::utf8::lossy(meta->path),
              protocols_for_log(meta->protocols));
  st.sender.reopen(id);  // a stream closed for overflow carries frames again once reopened
  std::uint64_t generation = st.slot->generation();
  std::weak_ptr<Inbox> inbox = st.inbox;
  // A named sink: g++ 12 destroys a temporary of a co_await's full expression twice,
  // which released the inbox's count early once the bridge ended.
  WsEventSink sink = [inbox, generation](WsEvent e) {
    if (auto in = inbox.lock()) in->push(LoopEvent(BridgeEvent{generation, std::move(e)}));
  };
  // The loop waits here: the local server answers on the loopback address.
  auto entry = co_await spawn_local_ws(st.ex, id, st.config.local_port, std::move(*meta), std::move(sink));
  if (!entry) {
    LK_LOG_WARN(log_target::api, "本地 WS 连接失败 id={}: {}", id, entry.error());
    st.send(ws_close_frame(id, 1006, "local ws failed"));
    co_return;
  }
  if (generation != st.slot->generation()) co_return;  // the visitor changed meanwhile
  st.bridges.insert_or_assign(id, Bridge{std::move(entry.value()), generation});
}

void start_replay(TunnelState& st, HttpRequest req) {
  auto strand = asio::make_strand(st.ex);
  // Tied to this channel: its answer must not reach the next visitor's.
  BpSender sender(st.slot, strand, st.slot->generation());
  st.replays.start(strand, std::move(req), st.config.local_port, std::move(sender));
}

kit::awaitable<void> dispatch(TunnelState& st, frames::Frame f) {
  const std::uint32_t id = f.stream_id;
  switch (f.type) {
    case frames::HTTP_REQ:
      for (auto& fr : st.pending.head(id, f.payload)) st.send(std::move(fr));
      break;
    case frames::HTTP_BODY:
      for (auto& fr : st.pending.body(id, f.payload)) st.send(std::move(fr));
      break;
    case frames::HTTP_END:
      if (auto req = st.pending.end(id, st.config.local_port)) start_replay(st, std::move(*req));
      break;
    case frames::WS_OPEN:
      co_await open_bridge(st, id, f.payload);
      break;
    case frames::WS_MSG_TEXT: {
      ++st.counters.in_text;
      auto it = st.bridges.find(id);
      if (it != st.bridges.end())
        it->second.entry.commands.try_push(WsCommand(ws_command::Text{std::string(text_of(f.payload))}));
      else
        LK_LOG_INFO(log_target::api, "WS_MSG_TEXT 无连接 id={}: {} 字节", id, f.payload.size());
      break;
    }
    case frames::WS_MSG_BIN: {
      ++st.counters.in_bin;
      st.counters.in_bin_bytes += f.payload.size();
      auto it = st.bridges.find(id);
      if (it != st.bridges.end())
        it->second.entry.commands.try_push(WsCommand(ws_command::Binary{std::string(text_of(f.payload))}));
      else
        LK_LOG_INFO(log_target::api, "WS_MSG_BIN 无连接 id={}", id);
      break;
    }
    case frames::WS_CLOSE: {
      auto it = st.bridges.find(id);
      if (it == st.bridges.end()) break;
      Bridge b = std::move(it->second);
      st.bridges.erase(it);
      if (auto v = kit::json::try_parse(text_of(f.payload), kit::json::Duplicates::last_wins))
        b.entry.commands.try_push(WsCommand(ws_command::Close{std::move(*v)}));
      else
        b.entry.commands.try_push(WsCommand(ws_command::Shutdown{}));
      break;
    }
    default:
      LK_LOG_DEBUG(log_target::api, "未处理帧类型 0x{:02x} id={}", f.type, id);
  }
}

void on_channel_open(TunnelState& st, std::uint64_t generation) {
  if (generation != st.visitor_channel) {
    // A newer channel of the browser replaces the visitor's earlier one.
    st.forget_channel();
    st.visitor_channel = generation;
  }
  LK_LOG_INFO(log_target::api, "DataChannel open,隧道就绪 -> 127.0.0.1:{}", st.config.local_port);
  st.slot->with([](FrameChannel& ch) { (void)ch.set_low_threshold(kLowThreshold); });
  st.visitor_connected = true;
  publish_status(st, std::nullopt);
}

kit::awaitable<void> on_dc_event(TunnelState& st, DcEvent& ev) {
  if (ev.generation == 0 || ev.generation != st.slot->generation()) co_return;  // an earlier channel's
  if (std::holds_alternative<dc_event::Open>(ev.what)) {
    on_channel_open(st, ev.generation);
  } else if (std::holds_alternative<dc_event::Closed>(ev.what)) {
    LK_LOG_INFO(log_target::api, "DataChannel closed");
    st.visitor_connected = false;
  } else if (auto* m = std::get_if<dc_event::Message>(&ev.what)) {
    if (ev.generation != st.visitor_channel) co_return;
    if (auto f = st.reassembler.feed(m->bytes)) co_await dispatch(st, std::move(*f));
  } else {
    st.sender.flush();
  }
}

void on_bridge_event(TunnelState& st, BridgeEvent& be) {
  if (be.generation != st.visitor_channel || be.generation != st.slot->generation()) return;
  WsEvent& e = be.event;
  auto it = st.bridges.find(e.stream_id);
  if (it != st.bridges.end() && it->second.entry.token != e.token) {
    LK_LOG_INFO(log_target::api, "忽略过期 WS 事件: id={} token={} current={}", e.stream_id, e.token, it->second.entry.token);
    return;
  }
  if (auto* t = std::get_if<ws_event::Text>(&e.what)) {
    (void)t;
    ++st.counters.out_text;
  } else if (auto* b = std::get_if<ws_event::Binary>(&e.what)) {
    ++st.counters.out_bin;
    st.counters.out_bin_bytes += b->bytes.size();
  }
  for (auto& fr : ws_event_frames(e)) st.send(std::move(fr));
  if (std::holds_alternative<ws_event::Closed>(e.what)) st.bridges.erase(e.stream_id);
}

void on_tick(TunnelState& st) {
  std::uint64_t buffered = buffered_amount(st);
  if (kit::log::enabled(kit::log::Level::info, log_target::api)) {
    const auto& c = st.counters;
    LK_LOG_INFO(log_target::api,
                "[诊断] 5s 发 {}KB, bufferedAmount={:.2f}MB, bpQueue={}, ws(in t{} b{}/{}KB, out t{} b{}/{}KB, conns {})",
                st.sender.sent_bytes() / 1024, static_cast<double>(buffered) / (1024.0 * 1024.0), st.sender.queued(),
                c.in_text, c.in_bin, c.in_bin_bytes / 1024, c.out_text, c.out_bin, c.out_bin_bytes / 1024,
                st.bridges.size());
  }
  publish_status(st, buffered);
  if (st.pool) st.replays.release_memory_when_idle(*st.pool, buffered);
  st.counters = {};
  st.sender.reset_sent_bytes();
}

kit::awaitable<void> forward_signals(kit::QueueReceiver<SignalEvent> rx, std::weak_ptr<Inbox> inbox) {
  while (auto e = co_await rx.async_pop()) {
    auto in = inbox.lock();
    if (!in || !in->push(LoopEvent(std::move(*e)))) co_return;
  }
}

kit::awaitable<void> run_ticker(std::weak_ptr<Inbox> inbox) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    {
      auto in = inbox.lock();
      if (!in || !in->push(LoopEvent(Tick{}))) co_return;
    }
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
    LK_LOG_ERROR(log_target::api, "加载设备身份失败: {}", keys.error());
    co_return;
  }
  LK_LOG_INFO(log_target::api, "设备身份: {}(系统生成的 6 位数字设备码)", keys->device_id);

  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(ex);
  auto [to_relay, relay_messages] = kit::bounded_queue<Json>(std::numeric_limits<std::size_t>::max());
  auto [relay_events, relay_rx] = kit::bounded_queue<SignalEvent>(std::numeric_limits<std::size_t>::max());
  TunnelState st(config, ex, inbox, std::move(to_relay), keys->device_id, pool);

  SignalingContext ctx{config.relay_url,       keys->device_id,          config.device_name,
                       config.access_password, store,                    keys->signing_key,
                       std::move(relay_messages), std::move(relay_events), pool};
  // Each on a strand of its own, beside the loop's.
  asio::co_spawn(asio::make_strand(ex), signaling_loop(std::move(ctx)), asio::detached);
  std::weak_ptr<Inbox> weak_inbox = inbox;
  asio::co_spawn(asio::make_strand(ex), forward_signals(std::move(relay_rx), weak_inbox), asio::detached);
  asio::co_spawn(asio::make_strand(ex), run_ticker(weak_inbox), asio::detached);

  for (;;) {
    auto ev = co_await inbox->pop();
    if (!ev) co_return;  // never: only this loop closes it
    if (auto* s = std::get_if<SignalEvent>(&*ev)) on_signal(st, *s);
    else if (auto* p = std::get_if<PeerEvent>(&*ev)) on_pc_event(st, *p);
    else if (auto* d = std::get_if<DcEvent>(&*ev)) co_await on_dc_event(st, *d);
    else if (auto* b = std::get_if<BridgeEvent>(&*ev)) on_bridge_event(st, *b);
    else on_tick(st);
  }
}

}  // namespace larkspire_tunnel
