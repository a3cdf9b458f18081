#include "viewer_session.hpp"

#include <chrono>
#include <limits>

#include "admission.hpp"
#include "bridge.hpp"
#include "host_messages.hpp"
#include "identity.hpp"
#include "login_handlers.hpp"
#include "login_routes.hpp"
#include "media_packet.hpp"
#include "protocol.hpp"
#include "send_queue.hpp"
#include "server.hpp"
#include "session_clock.hpp"
#include "ws_connection.hpp"
#include "ws_upgrade.hpp"

namespace lk {

using kit::json::Json;
using Clock = std::chrono::steady_clock;
// What the session measures by; the login session's expiry keeps the monotonic clock.
using session_clock::now;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kSlotWait = 5s;
constexpr auto kTick = 1s;
constexpr auto kIdleLimit = 45s;
constexpr auto kVideoLease = 10s;
constexpr std::uint32_t kStreamChanges = 4;
constexpr auto kStreamWindow = 10s;
constexpr std::size_t kFrameLimit = 16'777'216;
constexpr int kPacketsPerRequest = 3;

void set_clipboard_owner(AppState& st, std::optional<std::string> owner) {
  if (auto o = st.clipboard_owner.lock()) **o = std::move(owner);
}

// The clean-up when a connection ends, on every way out, an aborted task included.
class ConnectionCleanup {
 public:
  ConnectionCleanup(AppStatePtr st, std::uint64_t n) : st_(std::move(st)), n_(n) {}
  ~ConnectionCleanup() {
    if (n_ == st_->connection_counter.load(std::memory_order_acquire)) {
      set_clipboard_owner(*st_, std::nullopt);
      static const char end[] = "{\"type\":\"end\"}";
      auto r = st_->desktop->call(std::span(reinterpret_cast<const std::uint8_t*>(end), sizeof end - 1));
      if (!r) stderr_line("Larkspire cleanup: " + r.error());
    }
    st_->connected = false;
  }
  ConnectionCleanup(const ConnectionCleanup&) = delete;
  ConnectionCleanup& operator=(const ConnectionCleanup&) = delete;

 private:
  AppStatePtr st_;
  std::uint64_t n_;
};

bool is_true(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The host's capture is resynchronising its video: control was dropped for that.
bool video_resync_pending(const Json& status) {
  if (!is_true(status, "capture") || !is_true(status, "input")) return false;
  if (auto e = status.find("mediaError"); e != status.end() && !e->is_null()) return false;
  auto t = status.find("mediaTimings");
  if (t == status.end() || !t->is_object()) return false;
  auto p = t->find("resyncPending");
  return p != t->end() && p->is_number() && p->get<double>() == 1.0;
}

// Desktop requests, built outside co_await expressions: g++ 12 mishandles braced
// initialiser lists there.
Json typed(const char* type) { return Json{{"type", type}}; }
Json control_request(bool enabled) { return Json{{"type", "control"}, {"enabled", enabled}}; }
Json stream_request(MediaFormat f) { return Json{{"type", "stream"}, {"format", std::string(media_format_name(f))}}; }

// Ends the session: an error text, or quietly (nothing).
using End = std::optional<std::string>;

class Viewer {
 public:
  // `bump` is the takeover signal's value after this viewer's own upgrade bumped it.
  Viewer(AppStatePtr st, QueuedSocket& q, WsConnection& conn, std::string token,
         kit::WatchReceiver<std::uint64_t> takeover, std::uint64_t bump, kit::WatchReceiver<bool> stop)
      : st_(std::move(st)), q_(q), conn_(conn), token_(std::move(token)), takeover_(std::move(takeover)),
        bump_(bump), stop_(std::move(stop)) {}

  // Runs to the end of the session; the error text, if it ended with one.
  kit::awaitable<End> run() {
    auto begin = co_await desktop_json(typed("begin"));
    if (!begin) co_return begin.error();
    auto status = co_await desktop_json(typed("status"));
    if (!status) co_return status.error();
    formats_ = st_->desktop->formats();
    if (formats_.empty()) co_return End("桌面后台没有声明可用画面格式");
    HostRun run{st_->host_instance_id, st_->in_memory() ? Transport::frp : Transport::websocket};
    if (!q_.send(WsMessage::text(hello_message(status.value(), formats_, session_identity(run, token_)))))
      co_return std::nullopt;

    auto start = now();
    last_frame_ = stream_window_ = start;
    conn_.rate().start(start);
    co_await change_clipboard_owner(std::nullopt);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto next_tick = start + kTick;
    // Each turn looks first at a stop, a takeover or a flood, then at a tick that is due,
    // and only then at a message, so that neither a steady stream of messages nor one that
    // is always ready (the race below reports a ready message before a takeover) can hold
    // them off: a busy viewer still leaves when a newer one asks.
    for (;;) {
      if (auto end = interrupted()) co_return *end;
      if (now() >= next_tick) {
        next_tick += kTick;
        if (auto end = co_await on_tick()) co_return *end;
        continue;
      }
      // A message the reader already holds is handled without the race below, which
      // costs far more than most messages (every losing branch is cancelled and unwinds):
      // a burst pays for it once, not once per message.
      if (auto m = conn_.poll()) {
        if (auto end = co_await on_message(std::move(*m))) co_return *end;
        continue;
      }
      // Only a wait: whichever branch wins, the top of the loop sees what ended it. No
      // branch holds a message: `ready` leaves it in the connection for `poll`, so a
      // branch that wins just as a message comes in loses nothing.
      tick.expires_after(next_tick - now());
      co_await (stop_.changed() || superseded() || tick.async_wait(asio::use_awaitable) || conn_.ready());
    }
  }

 private:
  // What ends the session, where a step may also go on (nullopt: go on).
  using Step = std::optional<End>;

  // True once a newer viewer bumped the takeover signal, however soon after this one's
  // own bump (before this session subscribed included); false when its sender is gone.
  kit::awaitable<bool> superseded() {
    auto v = co_await takeover_.wait_for([mine = bump_](const std::uint64_t& v) { return v != mine; });
    co_return v.has_value();
  }

  // What ends the session before its next step, if anything: the stop signal (quietly),
  // a newer viewer's bump, the takeover signal's sender gone, or a flood of control frames.
  Step interrupted() const {
    if (stop_.get() || stop_.sender_gone()) return End();
    if (takeover_.get() != bump_) return End("已被新的连接取代");
    if (takeover_.sender_gone()) return End("连接控制器不可用");
    if (conn_.flooded()) return End("输入请求过快，已断开连接");
    return std::nullopt;
  }

  kit::awaitable<kit::Result<Json>> desktop_json(Json request) {
    co_return co_await call_desktop_json(st_->desktop, *st_->blocking, std::move(request));
  }
  bool session_live() { return session_valid(*st_->auth, token_, Clock::now()); }
  // A clipboard transfer holds the owner lock through its whole desktop call (about 2 s at
  // most): the change waits for it on the pool, never on the event loop.
  kit::awaitable<void> change_clipboard_owner(std::optional<std::string> owner) {
    auto job = [st = st_, owner = std::move(owner)]() mutable { set_clipboard_owner(*st, std::move(owner)); };
    auto call = kit::run_blocking(*st_->blocking, std::move(job));
    co_await std::move(call);
  }
  // Sends a JSON text; false when it could not be queued.
  bool queue(const std::string& text) { return q_.send(WsMessage::text(text)); }

  // Control off and the owner cleared, told to the desktop engine.
  kit::awaitable<Step> force_control_off() {
    control_ = false;
    co_await change_clipboard_owner(std::nullopt);
    auto r = co_await desktop_json(control_request(false));
    if (!r) co_return End(r.error());
    co_return std::nullopt;
  }

  kit::awaitable<Step> on_tick() {
    if (!session_live()) co_return End("会话已退出或过期，请重新登录");
    if (now() - conn_.rate().last_message() > kIdleLimit) co_return End("连接超时，已释放鼠标键盘");
    if (format_ == MediaFormat::hevc_fmp4 && picture_confirmed_ &&
        (!lease_start_ || now() - *lease_start_ > kVideoLease)) {
      picture_confirmed_ = false;
      if (auto end = co_await force_control_off()) co_return end;
      if (!queue(video_lease_expired_message())) co_return End();
    }
    co_return std::nullopt;
  }

  kit::awaitable<Step> on_message(WsIncoming m) {
    // The rate keeps the arrival time too: the idle limit counts from it.
    if (!conn_.rate().note(now())) co_return End("输入请求过快，已断开连接");
    switch (m.kind) {
      case WsIncoming::Kind::close:
      case WsIncoming::Kind::ended:
        co_return End();
      case WsIncoming::Kind::ping:
      case WsIncoming::Kind::pong:
        co_return std::nullopt;
      case WsIncoming::Kind::binary:
        co_return End(std::string(protocol_text::binary_message));
      case WsIncoming::Kind::text:
        break;
    }
    auto msg = decode_client_message(m.payload);
    if (!msg) co_return End(msg.error());
    if (!session_live()) co_return End("会话已失效");
    co_return co_await act(msg.value());
  }

  kit::awaitable<Step> act(const ClientMessage& msg) {
    if (auto f = msg.get<ClientMessage::Frame>()) co_return co_await frame(f->batch);
    if (auto s = msg.get<ClientMessage::Stream>()) co_return co_await stream(s->format);
    if (auto v = msg.get<ClientMessage::VideoReady>()) co_return co_await video_ready(v->generation);
    if (auto p = msg.get<ClientMessage::Ping>()) co_return co_await ping(p->client_time);
    if (auto c = msg.get<ClientMessage::Control>()) co_return co_await control(c->enabled);
    if (msg.get<ClientMessage::Release>()) {
      auto r = co_await desktop_json(typed("release"));
      if (!r) co_return End(r.error());
      co_return std::nullopt;
    }
    co_return co_await input(msg);
  }

  kit::awaitable<Step> stream(MediaFormat f) {
    if (std::find(formats_.begin(), formats_.end(), f) == formats_.end()) co_return End("不支持此画面格式");
    auto at = now();
    if (at - stream_window_ < kStreamWindow) {
      if (++stream_count_ > kStreamChanges) co_return End("画面格式切换过快，请重新连接");
    } else {
      stream_window_ = at;
      stream_count_ = 1;
    }
    picture_confirmed_ = false;
    init_sent_ = false;
    lease_start_.reset();
    if (auto end = co_await force_control_off()) co_return end;
    auto r = co_await desktop_json(stream_request(f));
    if (!r) co_return End(r.error());
    format_ = f;
    if (!queue(stream_message(f))) co_return End();
    co_return std::nullopt;
  }

  kit::awaitable<Step> video_ready(std::uint32_t g) {
    if (format_ != MediaFormat::hevc_fmp4 || !init_sent_ || g != generation_) co_return std::nullopt;
    auto status = co_await desktop_json(typed("status"));
    if (!status) co_return End(status.error());
    if (is_true(status.value(), "ready") && is_true(status.value(), "capture")) {
      picture_confirmed_ = true;
      lease_start_ = now();
    }
    co_return std::nullopt;
  }

  kit::awaitable<Step> ping(std::optional<std::uint64_t> client_time) {
    last_client_time_ = client_time;
    auto status = co_await desktop_json(typed("status"));
    if (!status) co_return End(status.error());
    Json s = std::move(status.value());
    if (control_ && !is_true(s, "control")) {
      control_ = false;
      co_await change_clipboard_owner(std::nullopt);
      auto reason = video_resync_pending(s) ? control_text::video_resync : control_text::host_control_disabled;
      if (!queue(control_message(false, reason))) co_return End();
    }
    auto text = status_message(std::move(s), q_.timings(), last_client_time_,
                               server_time_ms(std::chrono::system_clock::now()));
    if (!queue(text)) co_return End();
    co_return std::nullopt;
  }

  kit::awaitable<Step> control(bool enabled) {
    if (enabled && !picture_confirmed_) {
      if (!queue(control_message(false, std::nullopt, control_text::wait_first_frame))) co_return End();
      co_return std::nullopt;
    }
    auto r = co_await desktop_json(control_request(enabled));
    if (r) {
      control_ = enabled;
      auto owner = enabled ? std::optional<std::string>(token_) : std::nullopt;
      co_await change_clipboard_owner(std::move(owner));
      if (!queue(control_message(enabled))) co_return End();
      co_return std::nullopt;
    }
    co_return co_await refused_control(r.error());
  }

  // The engine refused control or an input: control off, and the browser is told why.
  kit::awaitable<Step> refused_control(std::string why) {
    if (auto end = co_await force_control_off()) co_return end;
    if (!queue(control_message(false, std::nullopt, why))) co_return End();
    co_return std::nullopt;
  }

  kit::awaitable<Step> input(const ClientMessage& msg) {
    if (!control_) {
      if (!queue(input_error_message())) co_return End();
      co_return std::nullopt;
    }
    Json request;
    try {
      request = msg.to_json();
    } catch (...) {
      co_return End("输入序列化失败");
    }
    auto r = co_await desktop_json(std::move(request));
    if (r) co_return std::nullopt;
    co_return co_await refused_control(r.error());
  }

  kit::awaitable<Step> frame(bool batch) {
    if (format_ == MediaFormat::hevc_fmp4) co_return co_await video_frame(batch);
    // Pull pacing: at most one frame per frame interval. A stop cuts the wait short; a
    // takeover is seen by the next turn, at most one interval (1 s) and one frame later.
    auto due = last_frame_ + st_->frame_interval;
    if (auto left = due - now(); left > Clock::duration::zero()) {
      asio::steady_timer wait(co_await asio::this_coro::executor, left);
      auto r = co_await (wait.async_wait(asio::use_awaitable) || stop_.changed());
      if (r.index() == 1) co_return End();
    }
    last_frame_ = now();
    auto reply = co_await call_desktop(st_->desktop, *st_->blocking, typed("frame"));
    if (!reply) co_return End(reply.error());
    if (stop_.get() || !session_live()) co_return End();
    auto& bytes = reply.value();
    if (bytes.size() > kFrameLimit) co_return End("画面数据过大");
    if (!bytes.empty()) {
      if (!q_.send(WsMessage::binary(std::move(bytes)))) co_return End();
      picture_confirmed_ = true;
      co_return std::nullopt;
    }
    picture_confirmed_ = false;
    if (control_) {
      if (auto end = co_await force_control_off()) co_return end;
      if (!queue(control_message(false))) co_return End();
    }
    auto status = co_await desktop_json(typed("status"));
    if (!status) co_return End(status.error());
    if (!queue(waiting_message(status.value()))) co_return End();
    co_return std::nullopt;
  }

  // HEVC: no pacing; up to three packets a request, each checked before a byte of it
  // reaches the browser, then "frame_end" when the browser asked for a batch.
  kit::awaitable<Step> video_frame(bool batch) {
    last_frame_ = now();
    bool queued = false;
    for (int i = 0; i < kPacketsPerRequest; ++i) {
      auto reply = co_await call_desktop(st_->desktop, *st_->blocking, typed("video_packet"));
      if (!reply) co_return End(reply.error());
      if (stop_.get() || !session_live()) break;
      auto& bytes = reply.value();
      if (bytes.empty()) {
        if (queued) break;
        if (auto end = co_await video_wait()) co_return end;
        break;
      }
      auto checked = parse_packet(bytes);
      if (!checked) co_return End(checked.error());
      if (checked->header.reset) {
        if (generation_ == std::numeric_limits<std::uint32_t>::max()) co_return End("视频代次已耗尽，请重新连接");
        ++generation_;
        lease_start_.reset();
        picture_confirmed_ = false;
        // The browser learns of this from the new generation, not from a control message.
        if (auto end = co_await force_control_off()) co_return end;
      } else if (!init_sent_) {
        co_return End("HEVC 视频缺少初始化分片");
      }
      if (!queue(video_message(generation_, video_header_json(checked->header)))) co_return End("视频发送队列不可用");
      // The media bytes move to the front of the reply's own buffer: no second copy.
      bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(checked->media_offset));
      if (!q_.send(WsMessage::binary(std::move(bytes)))) co_return End("视频发送队列已满或连接不可用");
      init_sent_ = true;
      queued = true;
    }
    if (batch && !queue(frame_end_message())) co_return End();
    co_return std::nullopt;
  }

  // No packet ready for this request: the browser waits, and without a ready capture
  // the picture is gone and control with it.
  kit::awaitable<Step> video_wait() {
    auto status = co_await desktop_json(typed("status"));
    if (!status) co_return End(status.error());
    if (!is_true(status.value(), "ready") || !is_true(status.value(), "capture")) {
      picture_confirmed_ = false;
      init_sent_ = false;
      lease_start_.reset();
      if (control_) {
        if (auto end = co_await force_control_off()) co_return end;
        auto reason =
            video_resync_pending(status.value()) ? control_text::video_resync : control_text::host_control_disabled;
        if (!queue(control_message(false, reason))) co_return End("视频发送队列不可用");
      }
    }
    if (!queue(video_wait_message(status.value()))) co_return End("视频发送队列不可用");
    co_return std::nullopt;
  }

  AppStatePtr st_;
  QueuedSocket& q_;
  WsConnection& conn_;
  std::string token_;
  kit::WatchReceiver<std::uint64_t> takeover_;
  std::uint64_t bump_;
  kit::WatchReceiver<bool> stop_;

  std::vector<MediaFormat> formats_;
  MediaFormat format_ = MediaFormat::jpeg;
  bool control_ = false;
  bool picture_confirmed_ = false;
  bool init_sent_ = false;
  std::uint32_t generation_ = 0;
  std::optional<Clock::time_point> lease_start_;
  Clock::time_point last_frame_{}, stream_window_{};
  std::uint32_t stream_count_ = 0;
  std::optional<std::uint64_t> last_client_time_;
};

kit::awaitable<void> handle_socket(AppStatePtr st, std::shared_ptr<kit::SemaphorePermit> permit, std::string token,
                                   std::uint64_t bump, std::unique_ptr<WsConnection> conn) {
  QueuedSocket q(conn->strand(), conn->writer());
  auto stop = st->shutdown.subscribe();
  if (stop.get()) co_return;
  st->connected = true;
  std::uint64_t n = st->connection_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto cleanup = std::make_unique<ConnectionCleanup>(st, n);
  Viewer viewer(st, q, *conn, token, st->takeover.subscribe(), bump, std::move(stop));
  End end = co_await viewer.run();
  cleanup.reset();
  if (end) {
    stderr_line("Larkspire WebSocket connection ended with error: " + *end);
    (void)q.send(WsMessage::text(error_message(*end)));
  }
  (void)q.send(WsMessage::close());
  co_await q.drain(1s);
  (void)permit;
}

}  // namespace

kit::awaitable<HttpAnswer> ws_upgrade(const AppStatePtr& st, Request& r) {
  if (auto refusal = websocket_upgrade_refusal(r)) co_return std::move(*refusal);
  auto token = valid_session(*st->auth, token_headers(r), Clock::now());
  if (!token) co_return HttpAnswer::error(401, "请先登录");
  set_clipboard_owner(*st, std::nullopt);
  // The session compares the signal with this bump, not with what it reads when it
  // subscribes: a newer upgrade may bump between the two, and that viewer must still
  // take over rather than wait out its 5 seconds behind this one.
  std::uint64_t bump = 0;
  st->takeover.modify([&bump](std::uint64_t& v) {
    bump = ++v;
    return true;
  });
  // A newer upgrade that comes while this one still waits for the slot supersedes it too:
  // it stops waiting, so the newest viewer is the one that gets the slot.
  auto superseded = [](kit::WatchReceiver<std::uint64_t> rx, std::uint64_t mine) -> kit::awaitable<void> {
    co_await rx.wait_for([mine](const std::uint64_t& v) { return v != mine; });
  };
  auto got = co_await (st->viewer_slot.acquire_for(kSlotWait) || superseded(st->takeover.subscribe(), bump));
  if (got.index() == 1) co_return HttpAnswer::error(409, "已被新的连接取代");
  auto& permit = std::get<0>(got);
  if (!permit) {
    if (st->viewer_slot.closed()) co_return HttpAnswer::error(503, "连接控制器不可用");
    co_return HttpAnswer::error(409, "正在等待旧连接释放，请稍后重试");
  }
  HttpAnswer a{101, "", "", {}};
  a.upgrade = std::make_shared<WsUpgrade>();
  std::string offered;
  for (auto v : r.header_values("sec-websocket-protocol")) {
    // Appended in two steps: `"," + std::string(v)` sets off GCC 12's false -Wrestrict.
    if (!offered.empty()) offered += ',';
    offered += v;
  }
  if (auto chosen = chosen_subprotocol(offered)) a.upgrade->subprotocol = std::string(*chosen);
  auto held = std::make_shared<kit::SemaphorePermit>(std::move(*permit));
  a.upgrade->run = [st, held, t = std::string(token->view()), bump](std::unique_ptr<WsConnection> conn) {
    return handle_socket(st, held, t, bump, std::move(conn));
  };
  co_return a;
}

}  // namespace lk
