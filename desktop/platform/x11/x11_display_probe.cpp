#include "desktop/platform/x11/x11_display_probe.hpp"
#include "desktop/platform/x11/x11_monitors.hpp"
#include "desktop/platform/x11/xcb_reply.hpp"

#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>

#include <algorithm>
#include <cstdlib>

namespace larkspire::desktop::x11 {

namespace {

std::vector<DisplayInfo> monitors(Handle& h) { return listMonitors(h.c, h.screen, h.ext.randrMonitors); }

std::optional<DisplayInfo> find(Handle& h, DisplayId id) {
  for (auto& d : monitors(h))
    if (d.id == id) return d;
  return std::nullopt;
}

bool screenSaverOn(Handle& h) {
  if (!h.ext.screensaver) return false;
  Freed r(xcb_screensaver_query_info_reply(h.c, xcb_screensaver_query_info(h.c, h.screen->root), nullptr));
  return r && r->state == XCB_SCREENSAVER_STATE_ON;
}

bool poweredDown(Handle& h) {
  if (!h.ext.dpms) return false;
  Freed r(xcb_dpms_info_reply(h.c, xcb_dpms_info(h.c), nullptr));
  return r && r->state && r->power_level != XCB_DPMS_DPMS_MODE_ON;
}

}  // namespace

X11DisplayProbe::X11DisplayProbe(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

bool X11DisplayProbe::captureAllowed() {
  return connection_
      ->with([](Handle& h) {
        xcb_generic_error_t* err = nullptr;
        auto* r = xcb_get_image_reply(
            h.c, xcb_get_image(h.c, XCB_IMAGE_FORMAT_Z_PIXMAP, h.screen->root, 0, 0, 1, 1, ~0u), &err);
        bool ok = r && !err;
        std::free(r);
        std::free(err);
        return ok;
      })
      .value_or(false);
}

bool X11DisplayProbe::inputTrusted() {
  return connection_->with([](Handle& h) { return h.ext.xtest; }).value_or(false);
}

DisplayId X11DisplayProbe::mainDisplay() {
  return connection_
      ->with([](Handle& h) -> DisplayId {
        auto all = monitors(h);
        for (auto& d : all)
          if (d.primary) return d.id;
        return all.empty() ? 0 : all.front().id;
      })
      .value_or(0);
}

std::vector<DisplayInfo> X11DisplayProbe::displays() {
  return connection_
      ->with([](Handle& h) {
        auto all = monitors(h);
        for (auto& d : all) {
          if (d.id == kWholeScreenId && !h.ext.randrMonitors) continue;
          Freed n(xcb_get_atom_name_reply(h.c, xcb_get_atom_name(h.c, d.id), nullptr));
          if (n) d.name.assign(xcb_get_atom_name_name(n.p), xcb_get_atom_name_name_length(n.p));
        }
        // Main display first: primary, else the first monitor.
        for (std::size_t i = 0; i < all.size(); ++i)
          if (all[i].primary) {
            std::rotate(all.begin(), all.begin() + long(i), all.begin() + long(i) + 1);
            break;
          }
        return all;
      })
      .value_or(std::vector<DisplayInfo>{});
}

Rect X11DisplayProbe::bounds(DisplayId id) {
  return connection_->with([id](Handle& h) { auto d = find(h, id); return d ? d->bounds : Rect{}; }).value_or(Rect{});
}

int X11DisplayProbe::pixelWidth(DisplayId id) {
  return connection_->with([id](Handle& h) { auto d = find(h, id); return d ? d->pixelWidth : 0; }).value_or(0);
}

bool X11DisplayProbe::online(DisplayId id) {
  return connection_->with([id](Handle& h) { return find(h, id).has_value(); }).value_or(false);
}

bool X11DisplayProbe::asleep(DisplayId id) {
  return connection_->with([id](Handle& h) { return find(h, id) && (screenSaverOn(h) || poweredDown(h)); })
      .value_or(false);
}

std::optional<SessionState> X11DisplayProbe::session() {
  // An X display we can reach is the session on its console. X11 keeps no lock state of
  // its own; screen lockers run on the screen saver, so an active saver counts as locked.
  return connection_->with([](Handle& h) { return SessionState{true, screenSaverOn(h)}; });
}

}  // namespace larkspire::desktop::x11
