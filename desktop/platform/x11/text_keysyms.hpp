// The keysym that types one code point: Latin-1 keysyms are the code points themselves,
// every other character has the Unicode keysym 0x01000000 + code point. Line breaks are
// Return, a tab is Tab, other control characters type nothing.
#pragma once

#include <xcb/xproto.h>

#include <optional>

namespace larkspire::desktop::x11 {

std::optional<xcb_keysym_t> keysymForCodePoint(char32_t cp);

}  // namespace larkspire::desktop::x11
