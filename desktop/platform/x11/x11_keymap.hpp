// The server's core keyboard mapping (keycode -> keysyms), read in one round trip: which
// key types a keysym, which keycodes are free to borrow, and how the server numbers keys.
#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <utility>
#include <vector>

namespace larkspire::desktop::x11 {

class Keymap {
 public:
  static std::optional<Keymap> fetch(xcb_connection_t* c);

  struct Found {
    xcb_keycode_t keycode;
    bool shift;  // the keysym is the key's shifted one
  };
  // The first key that types `sym` unshifted, else the first that types it with Shift;
  // keys in `skip` are passed over.
  std::optional<Found> find(xcb_keysym_t sym, const std::vector<xcb_keycode_t>& skip = {}) const;
  // The keysyms of the first group's two levels.
  std::pair<xcb_keysym_t, xcb_keysym_t> levels(xcb_keycode_t keycode) const { return {at(keycode, 0), at(keycode, 1)}; }
  // No keysym in any column.
  bool empty(xcb_keycode_t keycode) const;
  // Keycodes without any keysym.
  std::vector<xcb_keycode_t> freeKeycodes() const;
  // The keys that no layout moves (Escape, the arrows) sit where the evdev driver puts them.
  bool evdevNumbering() const;

  xcb_keycode_t minKeycode() const { return min_; }
  xcb_keycode_t maxKeycode() const { return max_; }

 private:
  xcb_keysym_t at(xcb_keycode_t keycode, int column) const;

  xcb_keycode_t min_ = 0, max_ = 0;
  int perKeycode_ = 0;
  std::vector<xcb_keysym_t> syms_;
};

}  // namespace larkspire::desktop::x11
