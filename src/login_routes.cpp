#include "login_routes.hpp"

#include <string>

#include "json_body.hpp"

#ifndef LK_DEV_PLACEHOLDER
#error "LK_DEV_PLACEHOLDER is set by the build"
#endif

namespace lk {

namespace {

constexpr std::string_view kDevPlaceholder = LK_DEV_PLACEHOLDER;
static_assert(kDevPlaceholder.size() == 26, "the development placeholder has 26 characters");

constexpr const char* kAuthUnavailable = "认证暂不可用";
constexpr const char* kWrongPassword = "访问密码不正确";
constexpr const char* kTooManyAttempts = "尝试过于频繁，请 60 秒后重试";
constexpr const char* kTooManyLogins = "登录过于频繁，请稍后再试";
constexpr const char* kNoSession = "无法创建会话";
constexpr const char* kLoginFirst = "请先登录";

HttpAnswer too_many_attempts() { return HttpAnswer::error(429, kTooManyAttempts).header("retry-after", kRetryAfterSeconds); }

}  // namespace

std::string_view dev_placeholder() { return kDevPlaceholder; }

std::string session_cookie(std::string_view token) {
  std::string v;
  v.reserve(kSessionCookie.size() + 1 + token.size() + kCookieAttributes.size());
  v.append(kSessionCookie).append("=").append(token).append(kCookieAttributes);
  return v;
}

kit::Result<Login> Login::read(kit::json::Json& body) {
  try {
    kit::json::ObjectReader r(body, "login");
    const kit::json::Json* pw = r.raw("password");
    if (!pw) return kit::fail("login.password is required");
    if (!pw->is_string()) return kit::fail("login.password must be a string");
    r.finish();
    auto& text = body["password"].get_ref<std::string&>();
    Login out{kit::SecretString(std::string_view(text))};
    kit::wipe(text.data(), text.capacity());
    return out;
  } catch (const kit::json::ReadError& e) {
    return kit::fail(e.what());
  }
}

AuthState::AuthState(bool no_auth_mode, kit::SecretString salt, std::string_view password, Auth::TokenMaker make_token)
    : no_auth(no_auth_mode), auth(std::move(salt), no_auth_mode ? kDevPlaceholder : password, make_token) {}

std::optional<kit::SecretString> valid_session(AuthState& st, const TokenHeaders& h, Instant now) {
  if (st.no_auth) return kit::SecretString(kDevPlaceholder);
  std::optional<std::string_view> candidate = bearer_token(h);
  if (!candidate) candidate = protocol_token(h);
  if (!candidate) candidate = cookie_token(h);
  if (!candidate) return std::nullopt;
  auto a = st.auth.lock();
  if (!a || !(*a)->session_live(*candidate, now)) return std::nullopt;
  return kit::SecretString(*candidate);
}

bool session_valid(AuthState& st, std::string_view token, Instant now) {
  if (st.no_auth) return true;
  auto a = st.auth.lock();
  return a && (*a)->session_live(token, now);
}

HttpAnswer login(AuthState& st, const boost::asio::ip::address& peer, std::optional<std::string_view> content_type,
                 const TokenHeaders& h, std::string_view body, Instant now) {
  auto doc = read_json_body(content_type, body);
  if (auto* refusal = std::get_if<HttpAnswer>(&doc)) return std::move(*refusal);
  auto record = Login::read(std::get<kit::json::Json>(doc));
  if (!record) return unreadable_json(record.error());

  if (st.no_auth) return HttpAnswer::json(200, {{"authRequired", false}, {"ok", true}});

  auto a = st.auth.lock();
  if (!a) return HttpAnswer::error(503, kAuthUnavailable);
  Auth& auth = **a;

  // Past the failure limit every attempt is refused unseen: checking the password first
  // would turn the limit into an oracle that still confirms a right guess.
  if (auth.attempts_held(peer, now)) return too_many_attempts();

  if (!auth.matches(record->password.view())) {
    if (auth.allow_attempt(peer, now)) return HttpAnswer::error(401, kWrongPassword);
    return too_many_attempts();
  }
  if (!auth.allow_success(peer, now)) return HttpAnswer::error(429, kTooManyLogins);
  // A browser that logs in again replaces its old session instead of piling up sessions.
  if (auto old = cookie_token(h)) auth.revoke(*old);
  auto token = auth.issue(now);
  if (!token) return HttpAnswer::error(429, token.error());

  std::string cookie = session_cookie(token->view());
  if (!is_header_text(cookie)) return HttpAnswer::error(500, kNoSession);
  return HttpAnswer::json(200, {{"ok", true}, {"sessionToken", token->str()}}).header("set-cookie", std::move(cookie));
}

HttpAnswer logout(AuthState& st, const TokenHeaders& h,
                  const std::function<void(std::string_view token)>& forget_clipboard_owner) {
  std::optional<std::string_view> token = bearer_token(h);
  if (!token) token = cookie_token(h);
  if (token) {
    {
      auto a = st.auth.lock();
      if (!a) return HttpAnswer::error(503, kAuthUnavailable);
      (*a)->revoke(*token);
    }
    if (forget_clipboard_owner) forget_clipboard_owner(*token);
  }
  return HttpAnswer::json(200, {{"ok", true}}).header("set-cookie", std::string(kClearingCookie));
}

HttpAnswer get_session(AuthState& st, const TokenHeaders& h, const HostRun& run, bool viewer_busy, Instant now) {
  auto token = valid_session(st, h, now);
  if (!token) return HttpAnswer::error(401, kLoginFirst);
  kit::json::Json body = session_identity(run, token->view());
  body["ok"] = true;
  body["busy"] = viewer_busy;
  return HttpAnswer::json(200, body);
}

}  // namespace lk
