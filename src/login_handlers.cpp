#include "login_handlers.hpp"

#include <chrono>

#include "json_body.hpp"
#include "login_routes.hpp"

namespace lk {

TokenHeaders token_headers(const Request& r) {
  return TokenHeaders{r.header_values("authorization"), r.header_values("sec-websocket-protocol"),
                      r.header_values("cookie")};
}

HttpAnswer payload_too_large() {
  return HttpAnswer{413, "text/plain; charset=utf-8", "Failed to buffer the request body: length limit exceeded", {}};
}

namespace {
// Over HTTPS the session cookie is marked Secure, so the browser never sends it back over
// plain HTTP (where anyone on the path could read it).
HttpAnswer secure_cookies(HttpAnswer a, bool secure) {
  if (secure)
    for (auto& [name, value] : a.headers)
      if (name == "set-cookie") value += "; Secure";
  return a;
}

HostRun host_run(const AppState& st) {
  return HostRun{st.host_instance_id, st.in_memory() ? Transport::frp : Transport::websocket};
}
}  // namespace

kit::awaitable<HttpAnswer> login_handler(const AppStatePtr& st, Request& r) {
  auto got = co_await r.read_body(kBodyLimit);
  if (!got.body) {
    if (got.error == BodyError::too_large) co_return payload_too_large();
    co_return HttpAnswer::error(400, "请求无效");  // the connection broke; it is closed after this
  }
  HttpAnswer a;
  if (!r.peer) a = HttpAnswer::error(403, "仅允许使用 App 中显示的本机或内网地址");
  else a = login(*st->auth, *r.peer, r.header("content-type"), token_headers(r), *got.body, std::chrono::steady_clock::now());
  kit::wipe(got.body->data(), got.body->size());  // it held the password
  co_return secure_cookies(std::move(a), r.secure);
}

kit::awaitable<HttpAnswer> logout_handler(const AppStatePtr& st, Request& r) {
  auto forget_owner = [&st](std::string_view token) {
    if (auto owner = st->clipboard_owner.lock(); owner && **owner && **owner == token) (**owner).reset();
  };
  co_return secure_cookies(logout(*st->auth, token_headers(r), forget_owner), r.secure);
}

kit::awaitable<HttpAnswer> session_handler(const AppStatePtr& st, Request& r) {
  co_return get_session(*st->auth, token_headers(r), host_run(*st), st->viewer_slot.available() == 0,
                        std::chrono::steady_clock::now());
}

}  // namespace lk
