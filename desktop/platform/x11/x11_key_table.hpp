// Where each macOS virtual key code of the viewer's key table sits on an X keyboard: its
// physical position (the Linux evdev code, which the browser's `code` also names,
// whatever the layout) and, for servers that do not number keys the evdev way, the
// keysym the key has on a US layout.
#pragma once

#include <xcb/xproto.h>

#include <cstdint>
#include <optional>

namespace larkspire::desktop::x11 {

struct XKey {
  std::uint16_t evdev;   // X keycode = evdev + 8
  xcb_keysym_t usKeysym;
};

std::optional<XKey> xKeyFor(std::uint16_t macKeyCode);

inline constexpr std::uint16_t kEvdevKeycodeOffset = 8;

}  // namespace larkspire::desktop::x11
