#include "routes.hpp"

#include "debug_stream.hpp"
#include "login_handlers.hpp"
#include "router.hpp"
#include "viewer_routes.hpp"
#include "viewer_session.hpp"

namespace lk {

namespace {

// Handlers whose subsystem this build does not have yet answer 501 (see README).
kit::awaitable<HttpAnswer> not_built(const AppStatePtr&, Request&) {
  co_return HttpAnswer::error(501, "未实现");
}

}  // namespace

void add_routes(Router& r) {
  add_viewer_routes(r);
  r.add("/api/login", "POST", login_handler);
  r.add("/api/logout", "POST", logout_handler);
  r.add("/api/session", "GET", session_handler);
  r.add("/api/clipboard", "GET", not_built);
  r.add("/api/clipboard", "PUT", not_built);
  r.add("/api/frp-health", "GET", not_built);
  r.add("/ws", "GET", ws_upgrade);
  r.add("/debug/stream.mp4", "GET", debug_stream_handler);
}

}  // namespace lk
