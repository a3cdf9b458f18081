#include "signaling.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "kit/base64.hpp"
#include "kit/log.hpp"
#include "kit/random.hpp"
#include "log_targets.hpp"
#include "ws_client.hpp"

namespace larkspire_tunnel {

namespace {

using Clock = std::chrono::steady_clock;
using kit::json::Json;
using namespace asio::experimental::awaitable_operators;

std::string hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// A close code as the log lines and the refusal text write it.
std::string optional_code(std::optional<std::uint16_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

struct EndError {
  std::string text;
};
struct EndClose {
  std::optional<std::uint16_t> code;
};
struct EndMismatch {
  std::string text;
};
using End = std::variant<EndError, EndClose, EndMismatch>;

void post(SignalingContext& ctx, SignalEvent e) { (void)ctx.events.try_push(std::move(e)); }

template <class F>
auto blocking(SignalingContext& ctx, F fn) -> kit::awaitable<std::invoke_result_t<F&>> {
  if (!ctx.blocking) co_return fn();
  co_return co_await kit::run_blocking(*ctx.blocking, std::move(fn));
}

// The three sources of a connection are raced; each branch keeps what it got in a slot of
// its own before it completes, so a branch that lost the race loses nothing.
kit::awaitable<void> next_into(WsClient& ws, std::optional<WsIncoming>& slot) { slot = co_await ws.next(); }
kit::awaitable<void> pop_into(kit::QueueReceiver<Json>& rx, std::optional<std::optional<Json>>& slot) {
  slot.emplace(co_await rx.async_pop());  // emplace: an empty result (closed) must count too
}
kit::awaitable<void> tick_into(asio::steady_timer& t, bool& fired) {
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) fired = true;
}

// Sends with a time limit. Beast's write ignores cancellation, so the limit closes the
// socket instead, which makes the pending write fail.
kit::awaitable<bool> send_limited(WsClient& ws, const std::string& text, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  auto state = std::make_shared<std::pair<bool, bool>>(false, false);  // done, fired
  timer->async_wait([state, &ws](kit::error_code ec) {
    if (ec || state->first) return;
    state->second = true;
    ws.abort();
  });
  co_await ws.send(text, true);
  state->first = true;
  timer->cancel();
  co_return state->second;
}

kit::awaitable<void> answer_challenge(SignalingContext& ctx, WsClient& ws, const std::string& nonce, bool may_register) {
  std::optional<kit::SecretString> pw;
  if (may_register) pw = ctx.access_password;
  // The job owns what it reads: it runs to its end even when this task is dropped. Named,
  // not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
  auto job = [key = ctx.signing_key, nonce, code = ctx.device_id, name = ctx.device_name,
              pw = std::move(pw)] { return auth_message(key, AuthInput{nonce, code, name, pw ? &*pw : nullptr}); };
  auto text = co_await blocking(ctx, std::move(job));
  if (!text) {
    LK_LOG_WARN(log_target::signaling, "认证消息生成失败: {}", text.error());
    co_return;
  }
  co_await ws.send(text->view(), true);  // a failure shows in the reader
}

kit::awaitable<End> run_connection(SignalingContext& ctx) {
  auto strand = co_await asio::this_coro::executor;
  std::string address = ctx.relay_url + "?role=host&device=" + urlencoding_encode(ctx.device_id);
  LK_LOG_INFO(log_target::signaling, "连接信令 {}", address);
  auto url = parse_ws_url(address);
  if (!url) co_return EndError{url.error()};

  auto last = std::make_shared<Clock::time_point>(Clock::now());
  WsClientOptions options;
  options.time_limit = ctx.timings.connect_limit;
  options.on_control = [last] { *last = Clock::now(); };
  auto opened = co_await ws_connect(strand, *url, std::move(options));
  if (!opened) co_return EndError{opened.error()};
  std::unique_ptr<WsClient> ws = std::move(opened.value());
  struct Drop {
    WsClient& w;
    ~Drop() { w.abort(); }
  } drop{*ws};
  post(ctx, signal::Connected{});

  // The registration carries the password hash and the public key: never in the clear
  // over a network.
  bool may_register = url->tls || is_loopback_host(url->host);
  if (ctx.access_password && !may_register)
    LK_LOG_WARN(log_target::signaling, "信令地址为非本机的 ws://,不发送注册信息(密码哈希不明文传输)");

  *last = Clock::now();
  // The ticker's first tick, due at once, is consumed without action.
  asio::steady_timer ticker(strand, ctx.timings.keepalive);
  std::optional<WsIncoming> in;
  std::optional<std::optional<Json>> out;
  bool tick = false;
  for (;;) {
    if (!in && !out && !tick) co_await (next_into(*ws, in) || pop_into(ctx.messages, out) || tick_into(ticker, tick));

    if (in) {
      WsIncoming m = std::move(*in);
      in.reset();
      switch (m.kind) {
        case WsIncoming::Kind::closed:
          co_return EndClose{m.close_code};
        case WsIncoming::Kind::ended:
          co_return EndClose{};
        case WsIncoming::Kind::failed:
          co_return EndError{m.error};
        case WsIncoming::Kind::binary:
          *last = Clock::now();
          continue;
        case WsIncoming::Kind::text:
          break;
      }
      *last = Clock::now();
      auto msg = read_relay_message(m.data);
      if (!msg) continue;
      if (auto* c = std::get_if<relay::Challenge>(&*msg)) {
        co_await answer_challenge(ctx, *ws, c->nonce, may_register);
      } else if (auto* ok = std::get_if<relay::AuthOk>(&*msg)) {
        if (ok->device && *ok->device != ctx.device_id)
          co_return EndMismatch{fmt::format("服务器设备码确认不匹配(服务器: {},本地: {})", *ok->device, ctx.device_id)};
        post(ctx, signal::AuthOk{std::move(ok->ice_servers), ok->registered});
      } else if (auto* f = std::get_if<relay::AuthFailed>(&*msg)) {
        post(ctx, signal::Failed{std::move(f->error)});
      } else if (auto* o = std::get_if<relay::Offer>(&*msg)) {
        post(ctx, signal::Offer{std::move(o->sdp)});
      } else if (auto* cand = std::get_if<relay::Candidate>(&*msg)) {
        post(ctx, signal::Candidate{std::move(cand->candidate), std::move(cand->mid)});
      } else {
        post(ctx, signal::PeerLeft{});
      }
      continue;
    }

    if (out) {
      auto msg = std::move(*out);
      out.reset();
      if (!msg) co_return EndClose{};  // the main loop's channel is closed
      std::string text = kit::json::dump(*msg);
      if (co_await send_limited(*ws, text, ctx.timings.send_limit))
        co_return EndError{"信令发送超时(10s),按断线处理"};
      continue;
    }

    if (!tick) continue;
    tick = false;
    ticker.expires_at(ticker.expiry() + ctx.timings.keepalive);
    if (Clock::now() - *last > ctx.timings.silence) co_return EndError{"信令保活超时(75s 无下行),按断线处理"};
    // The relay's close is already in and the reader is answering it: the close, with its
    // code, ends this connection. A ping now would queue behind that answer and fail, and
    // its error would take the close's place (a 4014 would then rotate nothing).
    if (ws->close_received()) continue;
    if (auto ec = co_await ws->ping()) co_return EndError{ec.message()};
  }
}

}  // namespace

kit::Result<std::string> sign_challenge(const kit::ed25519::SigningKey& key, std::string_view nonce,
                                        std::string_view device_code) {
  std::string message;
  message.reserve(nonce.size() + device_code.size());
  message.append(nonce).append(device_code);
  auto sig = key.sign(message);
  if (!sig) return kit::fail(sig.error());
  return kit::base64::encode(std::span<const std::uint8_t>(sig->data(), sig->size()));
}

std::string keystore_pub_b64(const kit::ed25519::SigningKey& key) { return pubkey_b64(key.public_key()); }

std::string urlencoding_encode(std::string_view device_code) { return std::string(device_code); }

kit::Result<kit::SecretString> password_hash_hex(std::string_view password, std::string_view salt_hex) {
  kit::SecretBytes out(64);
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt_hex.data()),
                     salt_hex.size(), 16384, 8, 1, 0, out.data(), out.size()) != 1)
    return kit::fail("scrypt failed");
  return kit::SecretString(hex(out.data(), out.size()));
}

kit::Result<kit::SecretString> auth_message(const kit::ed25519::SigningKey& key, const AuthInput& in) {
  auto sig = sign_challenge(key, in.nonce, in.device_code);
  if (!sig) return kit::fail(sig.error());
  Json j = {{"type", "auth"}, {"sig", *sig}};
  if (in.password) {
    std::uint8_t salt[16];
    if (!kit::random::fill(salt, sizeof salt)) return kit::fail("no random bytes for the salt");
    std::string salt_hex = hex(salt, sizeof salt);
    auto hash = password_hash_hex(in.password->view(), salt_hex);
    if (!hash) return kit::fail(hash.error());
    j["register"] = {{"device_id", in.device_code}, {"pubkey", keystore_pub_b64(key)}, {"name", in.device_name},
                     {"pw_salt", salt_hex}, {"pw_hash", hash->str()}};
  }
  kit::SecretString text(kit::json::dump(j));
  if (in.password) {
    auto& h = j["register"]["pw_hash"].get_ref<std::string&>();
    kit::wipe(h.data(), h.size());
  }
  return text;
}

kit::awaitable<void> signaling_loop(SignalingContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::uint32_t rotations = 0;
  for (;;) {
    auto strand = asio::make_strand(ex);
    End end = co_await asio::co_spawn(strand, run_connection(ctx), asio::use_awaitable);

    bool stop = false;
    if (auto* e = std::get_if<EndError>(&end)) {
      LK_LOG_WARN(log_target::signaling, "信令连接失败: {}", e->text);
    } else if (auto* m = std::get_if<EndMismatch>(&end)) {
      LK_LOG_ERROR(log_target::signaling, "注册不可恢复,停止重连: {}", m->text);
      post(ctx, signal::Failed{m->text});
      stop = true;
    } else {
      auto code = std::get<EndClose>(end).code;
      if (code == 4002 || code == 4010 || code == 4012 || code == 4013) {
        LK_LOG_ERROR(log_target::signaling, "信令关闭(code={}),注册不可恢复,停止重连", optional_code(code));
        post(ctx, signal::Failed{fmt::format("注册被服务器拒绝（{}），已停止；请更正后重新开始共享", optional_code(code))});
        stop = true;
      } else {
        LK_LOG_INFO(log_target::signaling, "信令连接结束(code={})", optional_code(code));
        if (code == 4014) {
          if (++rotations > kMaxRotations) {
            LK_LOG_ERROR(log_target::signaling, "6 位设备码撞号超过 64 次,停止重连");
            post(ctx, signal::Failed{"设备码撞号超过 64 次，已停止"});
            stop = true;
          } else {
            auto store = ctx.key_store;
            auto job = [store] { return store->rotate_id(); };
            auto fresh = co_await blocking(ctx, std::move(job));
            if (fresh) {
              LK_LOG_INFO(log_target::signaling, "设备码被占用,已换发 {},重新注册", *fresh);
              ctx.device_id = *fresh;
              post(ctx, signal::IdRotated{*fresh});
            } else {
              LK_LOG_ERROR(log_target::signaling, "ID 轮换失败: {}", fresh.error());
            }
          }
        }
      }
    }
    post(ctx, signal::Disconnected{});
    if (stop) co_return;

    LK_LOG_INFO(log_target::signaling, "3 秒后重连信令…");
    asio::steady_timer wait(ex, ctx.timings.reconnect);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

}  // namespace larkspire_tunnel
