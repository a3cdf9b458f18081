#include "routes.hpp"

#include "clipboard_routes.hpp"
#include "debug_stream.hpp"
#include "frp_health.hpp"
#include "login_handlers.hpp"
#include "router.hpp"
#include "viewer_routes.hpp"
#include "viewer_session.hpp"

namespace lk {

void add_routes(Router& r) {
  add_viewer_routes(r);
  r.add("/api/login", "POST", login_handler);
  r.add("/api/logout", "POST", logout_handler);
  r.add("/api/session", "GET", session_handler);
  r.add("/api/clipboard", "GET", get_clipboard);
  r.add("/api/clipboard", "PUT", put_clipboard);
  r.add("/api/frp-health", "GET", frp_health);
  r.add("/ws", "GET", ws_upgrade);
  r.add("/debug/stream.mp4", "GET", debug_stream_handler);
}

}  // namespace lk
