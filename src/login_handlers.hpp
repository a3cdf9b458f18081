// The login routes over the server's requests: /api/login, /api/logout, /api/session.
#pragma once

#include "app_state.hpp"
#include "http_answer.hpp"
#include "request.hpp"
#include "session_token.hpp"

namespace lk {

kit::awaitable<HttpAnswer> login_handler(const AppStatePtr& st, Request& r);
kit::awaitable<HttpAnswer> logout_handler(const AppStatePtr& st, Request& r);
kit::awaitable<HttpAnswer> session_handler(const AppStatePtr& st, Request& r);

// The three places a session token may travel, as the request carries them.
TokenHeaders token_headers(const Request& r);

// 413, the HTTP server's own answer to a body over the limit.
HttpAnswer payload_too_large();

}  // namespace lk
