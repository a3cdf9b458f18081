// The login routes (POST /api/login, POST /api/logout, GET /api/session) and the session
// checks that other routes share. Plain inputs in, an HttpAnswer out: the server passes
// the peer address, the header values, the body and the steady clock's now.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "auth.hpp"
#include "http_answer.hpp"
#include "identity.hpp"
#include "kit/guarded.hpp"
#include "kit/json.hpp"
#include "kit/result.hpp"
#include "kit/secret.hpp"
#include "session_token.hpp"

namespace lk {

inline constexpr std::string_view kCookieAttributes = "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800";
inline constexpr std::string_view kClearingCookie = "larkspire_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";
inline constexpr const char* kRetryAfterSeconds = "60";

// The build's placeholder (26 ASCII characters) that stands in for the password, and
// serves as every request's session token, in the development mode without
// authentication. It opens nothing: in that mode every request is let in anyway.
std::string_view dev_placeholder();

// The cookie header value that hands `token` to the browser.
std::string session_cookie(std::string_view token);

// The body of /api/login: exactly {"password": string}.
struct Login {
  kit::SecretString password;
  // Reads the record and wipes the password's text inside `body`; the error text names
  // what was wrong (never the value).
  static kit::Result<Login> read(kit::json::Json& body);
};

// The login side of a running server's shared state.
class AuthState {
 public:
  // `no_auth`: the development mode; then the placeholder replaces `password`.
  AuthState(bool no_auth, kit::SecretString salt, std::string_view password,
            Auth::TokenMaker make_token = &new_token);

  const bool no_auth;
  kit::Guarded<Auth> auth;
};

// The token of an authenticated request, taken from the first source that has one:
// Bearer, then the "auth." subprotocol item, then the cookie; none unless that token
// names a live session (a dead token from an earlier source is not replaced by a later
// one). In the development mode: the placeholder, always.
std::optional<kit::SecretString> valid_session(AuthState& st, const TokenHeaders& h, Instant now);

// Whether `token` still names a live session (true in the development mode); false
// when the lock is unusable. For sessions that run on after their check.
bool session_valid(AuthState& st, std::string_view token, Instant now);

// POST /api/login. `content_type` is the first Content-Type header; the server has
// already refused bodies over kBodyLimit with 413.
HttpAnswer login(AuthState& st, const boost::asio::ip::address& peer, std::optional<std::string_view> content_type,
                 const TokenHeaders& h, std::string_view body, Instant now);

// POST /api/logout. `forget_clipboard_owner(token)` is called after the Auth lock is
// released, only when the request carried a token; it clears the clipboard owner when
// the owner is that token.
HttpAnswer logout(AuthState& st, const TokenHeaders& h,
                  const std::function<void(std::string_view token)>& forget_clipboard_owner);

// GET /api/session. `viewer_busy`: the viewer slot has no free permit.
HttpAnswer get_session(AuthState& st, const TokenHeaders& h, const HostRun& run, bool viewer_busy, Instant now);

}  // namespace lk
