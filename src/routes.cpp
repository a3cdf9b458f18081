#include "routes.hpp"

#include "login_handlers.hpp"
#include "router.hpp"
#include "viewer_session.hpp"

namespace lk {

namespace {

// Handlers whose subsystem this build does not have yet answer 501 (see README).
kit::awaitable<HttpAnswer> not_built(const AppStatePtr&, Request&) {
  co_return HttpAnswer::error(501, "未实现");
}

// Until the viewer files are embedded, the page is a plain placeholder.
kit::awaitable<HttpAnswer> index_placeholder(const AppStatePtr&, Request&) {
  co_return HttpAnswer{200, "text/html; charset=utf-8", "<!doctype html><title>Larkspire</title>\n", {}};
}

}  // namespace

void add_routes(Router& r) {
  // The embedded viewer files.
  r.add("/", "GET", index_placeholder);
  for (const char* path : {"/app.js", "/style.css", "/app-icon.png", "/clipboard.js", "/viewer-tools.css",
                           "/media-metrics.js", "/rtc-metrics.js", "/webxr.js", "/vendor/three.module.js",
                           "/xr-launcher.js", "/xr-core.js", "/xr-display.js"})
    r.add(path, "GET", not_built);
  r.add("/api/login", "POST", login_handler);
  r.add("/api/logout", "POST", logout_handler);
  r.add("/api/session", "GET", session_handler);
  r.add("/api/clipboard", "GET", not_built);
  r.add("/api/clipboard", "PUT", not_built);
  r.add("/api/frp-health", "GET", not_built);
  r.add("/ws", "GET", ws_upgrade);
  r.add("/debug/stream.mp4", "GET", not_built);
}

}  // namespace lk
