#include "desktop/platform/x11/x11_monitors.hpp"

#include <xcb/randr.h>

#include <cstdlib>

namespace larkspire::desktop::x11 {

std::vector<DisplayInfo> listMonitors(xcb_connection_t* c, xcb_screen_t* screen, bool randrMonitors) {
  std::vector<DisplayInfo> out;
  if (randrMonitors) {
    auto* r = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr);
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
        DisplayInfo d;
        d.id = it.data->name;
        d.bounds = {double(it.data->x), double(it.data->y), double(it.data->width), double(it.data->height)};
        d.pixelWidth = it.data->width;
        d.primary = it.data->primary;
        out.push_back(d);
      }
      std::free(r);
      if (!out.empty()) return out;
    }
  }
  DisplayInfo whole;
  whole.id = kWholeScreenId;
  whole.name = "screen";
  whole.bounds = {0, 0, double(screen->width_in_pixels), double(screen->height_in_pixels)};
  whole.pixelWidth = screen->width_in_pixels;
  whole.primary = true;
  out.push_back(whole);
  return out;
}

}  // namespace larkspire::desktop::x11
