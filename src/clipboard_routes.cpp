#include "clipboard_routes.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "admission.hpp"
#include "bridge.hpp"
#include "clipboard.hpp"
#include "kit/secret.hpp"
#include "login_handlers.hpp"
#include "login_routes.hpp"

namespace lk {

using kit::json::Json;

namespace {

constexpr char kNeedsControl[] = "请先开启控制，再使用剪贴板";
constexpr char kBusy[] = "剪贴板正在传输，请稍后重试";
// The Base64 of a 4 MiB image and the JSON around it, with room to spare.
constexpr std::size_t kReplyLimit = 5'593'432;

struct Outcome {
  std::optional<Json> value;
  int status = 200;
  std::string text;
  static Outcome failed(int status, std::string text) { return Outcome{std::nullopt, status, std::move(text)}; }
};

bool owned_by(const std::optional<std::string>& owner, std::string_view token) {
  return owner && kit::constant_time_equal(*owner, token);
}

// The job of a transfer, on a blocking worker. The owner's lock is held through the
// desktop call, so control cannot be given up (nor taken by another viewer) while the
// engine works for this session.
Outcome transfer_job(AppState& st, std::string_view token, std::string_view request) {
  auto owner = st.clipboard_owner.lock();
  if (!owner) return Outcome::failed(503, "控制状态不可用");
  if (!(owned_by(**owner, token) && st.running.load() &&
        session_valid(*st.auth, token, std::chrono::steady_clock::now())))
    return Outcome::failed(403, kNeedsControl);
  auto reply = st.desktop->call(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!reply) return Outcome::failed(409, reply.error());
  if (reply->size() > kReplyLimit) return Outcome::failed(409, "剪贴板内容超出大小限制");
  std::string_view reply_text(reinterpret_cast<const char*>(reply->data()), reply->size());
  auto value = kit::json::try_parse(reply_text, kit::json::Duplicates::last_wins);
  if (!value) return Outcome::failed(409, "剪贴板响应无效");
  if (value->is_object())
    if (auto e = value->find("error"); e != value->end() && e->is_string())
      return Outcome::failed(409, e->get<std::string>());
  return Outcome{std::move(*value), 200, {}};
}

// One transfer. The slot travels with the job: a transfer whose HTTP answer was given up
// still holds it until its desktop call has ended, so two never reach the engine at once.
// `request`: the request object already written as compact JSON.
kit::awaitable<Outcome> transfer(AppStatePtr st, kit::SecretString token, std::string request) {
  auto slot = st->clipboard_slot.try_acquire();
  if (!slot) co_return Outcome::failed(429, kBusy);
  auto held = std::make_shared<kit::SemaphorePermit>(std::move(*slot));
  auto job = [st, held, token = std::move(token), request = std::move(request)] {
    Outcome o = transfer_job(*st, token.view(), request);
    held->release();
    return o;
  };
  std::optional<Outcome> out;
  try {
    auto call = kit::run_blocking(*st->blocking, std::move(job));
    out.emplace(co_await std::move(call));
  } catch (...) {
    // The job threw, the pool refused it, or the answer was given up.
  }
  if (!out) co_return Outcome::failed(500, "剪贴板线程异常");
  co_return std::move(*out);
}

}  // namespace

std::optional<bool> AppState::clipboard_allowed(std::string_view token) {
  if (!running.load() || !session_valid(*auth, token, std::chrono::steady_clock::now())) return false;
  // Handlers run on the event loop, which must not wait out another transfer's desktop call.
  auto owner = clipboard_owner.try_lock();
  if (owner.busy) return std::nullopt;
  return owner.guard && owned_by(**owner.guard, token);
}

kit::awaitable<HttpAnswer> get_clipboard(const AppStatePtr& st, Request& r) {
  auto token = valid_session(*st->auth, token_headers(r), std::chrono::steady_clock::now());
  if (!token) co_return HttpAnswer::error(401, "请先登录");
  auto allowed = st->clipboard_allowed(token->view());
  if (!allowed) co_return HttpAnswer::error(429, kBusy);
  if (!*allowed) co_return HttpAnswer::error(403, kNeedsControl);
  std::string request = R"({"type":"clipboard_read"})";
  Outcome o = co_await transfer(st, std::move(*token), std::move(request));
  if (!o.value) co_return HttpAnswer::error(o.status, o.text);
  auto content = clipboard::read_response(*o.value);
  if (!content) co_return HttpAnswer::error(409, content.error());
  const char* type = content->type == "text/plain" ? "text/plain; charset=utf-8" : "image/png";
  co_return HttpAnswer{200, type, std::move(content->bytes), {}};
}

kit::awaitable<HttpAnswer> put_clipboard(const AppStatePtr& st, Request& r) {
  if (!same_origin(r.header("host"), r.header_values("origin"))) co_return HttpAnswer::error(403, "来源不匹配");
  auto token = valid_session(*st->auth, token_headers(r), std::chrono::steady_clock::now());
  if (!token) co_return HttpAnswer::error(401, "请先登录");
  auto allowed = st->clipboard_allowed(token->view());
  if (!allowed) co_return HttpAnswer::error(429, kBusy);
  if (!*allowed) co_return HttpAnswer::error(403, kNeedsControl);
  auto header = r.header("content-type");
  if (header && !header_is_text(*header)) header.reset();
  std::string type = clipboard::content_type_of(header);
  clipboard::Limit limit = clipboard::limit(type);
  if (!limit.supported) co_return HttpAnswer::error(415, "剪贴板只支持 text/plain 或 image/png");
  auto got = co_await r.read_body(limit.bytes);
  if (!got.body) co_return HttpAnswer::error(413, "剪贴板内容超出大小限制");
  if (auto e = clipboard::validate(type, *got.body)) co_return HttpAnswer::error(400, *e);
  std::string request = clipboard::write_request(type, *got.body);
  got.body.reset();  // the request holds the content now
  Outcome o = co_await transfer(st, std::move(*token), std::move(request));
  if (!o.value) co_return HttpAnswer::error(o.status, o.text);
  co_return HttpAnswer::json(200, {{"ok", true}});
}

}  // namespace lk
