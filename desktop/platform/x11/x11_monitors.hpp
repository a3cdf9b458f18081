// The displays of an X screen: its RandR monitors (one round trip, names left out), or
// the whole screen as one display with id kWholeScreenId when there are none.
#pragma once

#include <xcb/xcb.h>

#include <vector>

#include "desktop/platform/display_probe.hpp"

namespace larkspire::desktop::x11 {

// Without RandR monitors the whole screen is one display with this id.
inline constexpr DisplayId kWholeScreenId = 1;

std::vector<DisplayInfo> listMonitors(xcb_connection_t* c, xcb_screen_t* screen, bool randrMonitors);

}  // namespace larkspire::desktop::x11
