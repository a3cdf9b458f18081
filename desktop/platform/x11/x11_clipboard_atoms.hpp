// The atoms of the CLIPBOARD selection exchange, interned once per connection.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <optional>

namespace larkspire::desktop::x11 {

struct ClipboardAtoms {
  xcb_atom_t clipboard, targets, timestamp, multiple, incr, integer, atom;
  xcb_atom_t utf8String, string, text, textPlainUtf8, imagePng, imageTiff;
  // A property of our window whose change tells the server's time (for ownership).
  xcb_atom_t stamp;
  // Properties that conversions take in turn: an answer that comes after its
  // conversion was given up names a property no longer awaited.
  std::array<xcb_atom_t, 4> slots;

  static std::optional<ClipboardAtoms> intern(xcb_connection_t* c);
};

}  // namespace larkspire::desktop::x11
