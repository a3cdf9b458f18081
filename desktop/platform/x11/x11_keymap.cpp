#include "desktop/platform/x11/x11_keymap.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace larkspire::desktop::x11 {

std::optional<Keymap> Keymap::fetch(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  Keymap k;
  k.min_ = setup->min_keycode;
  k.max_ = setup->max_keycode;
  auto* r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, k.min_, static_cast<std::uint8_t>(k.max_ - k.min_ + 1)), nullptr);
  if (!r) return std::nullopt;
  k.perKeycode_ = r->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  k.syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
  std::free(r);
  return k;
}

xcb_keysym_t Keymap::at(xcb_keycode_t keycode, int column) const {
  if (keycode < min_ || keycode > max_ || column >= perKeycode_) return XCB_NO_SYMBOL;
  std::size_t i = std::size_t(keycode - min_) * std::size_t(perKeycode_) + std::size_t(column);
  return i < syms_.size() ? syms_[i] : XCB_NO_SYMBOL;
}

std::optional<Keymap::Found> Keymap::find(xcb_keysym_t sym, const std::vector<xcb_keycode_t>& skip) const {
  if (sym == XCB_NO_SYMBOL) return std::nullopt;
  // Columns 0 and 1 are the first group's plain and shifted levels.
  for (int column = 0; column < 2; ++column)
    for (int k = min_; k <= max_; ++k)
      if (at(xcb_keycode_t(k), column) == sym && std::find(skip.begin(), skip.end(), k) == skip.end())
        return Found{xcb_keycode_t(k), column == 1};
  return std::nullopt;
}

bool Keymap::empty(xcb_keycode_t keycode) const {
  for (int column = 0; column < perKeycode_; ++column)
    if (at(keycode, column) != XCB_NO_SYMBOL) return false;
  return true;
}

std::vector<xcb_keycode_t> Keymap::freeKeycodes() const {
  std::vector<xcb_keycode_t> out;
  for (int k = min_; k <= max_; ++k)
    if (empty(xcb_keycode_t(k))) out.push_back(xcb_keycode_t(k));
  return out;
}

bool Keymap::evdevNumbering() const {
  // evdev code + 8; the older xfree86 numbering has Up at 98 and Left at 100.
  return at(9, 0) == XK_Escape && at(111, 0) == XK_Up && at(113, 0) == XK_Left && at(114, 0) == XK_Right &&
         at(116, 0) == XK_Down;
}

}  // namespace larkspire::desktop::x11
