#include "desktop/platform/x11/x11_connection.hpp"

#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace larkspire::desktop::x11 {

namespace {
constexpr double kRetrySeconds = 1.0;

bool present(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
  return r && r->present;
}

Extensions probeExtensions(xcb_connection_t* c) {
  Extensions e;
  e.xtest = present(c, &xcb_test_id);
  e.screensaver = present(c, &xcb_screensaver_id);
  e.dpms = present(c, &xcb_dpms_id);
  if (present(c, &xcb_randr_id)) {
    auto* v = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr);
    if (v) {
      e.randrMonitors = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5);
      std::free(v);
    }
  }
  return e;
}
}  // namespace

Connection::Connection(std::string display, std::shared_ptr<Clock> clock)
    : display_(std::move(display)), clock_(std::move(clock)) {}

Connection::~Connection() {
  std::lock_guard lk(lock_);
  dropLocked();
}

void Connection::dropLocked() {
  if (c_) xcb_disconnect(c_);
  c_ = nullptr;
  screen_ = nullptr;
  ext_ = {};
}

bool Connection::ensureLocked() {
  if (c_ && !xcb_connection_has_error(c_)) return true;
  if (c_) dropLocked();
  double now = clock_->uptimeSeconds();
  if (now - lastAttempt_ < kRetrySeconds) return false;
  lastAttempt_ = now;
  const char* name = display_.empty() ? std::getenv("DISPLAY") : display_.c_str();
  if (!name || !*name) return false;
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(name, &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return false;
  }
  c_ = c;
  screen_ = it.data;
  ext_ = probeExtensions(c);
  ++generation_;
  return true;
}

}  // namespace larkspire::desktop::x11
