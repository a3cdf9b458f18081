#include "desktop/platform/x11/text_keysyms.hpp"

#include <X11/keysym.h>

namespace larkspire::desktop::x11 {

std::optional<xcb_keysym_t> keysymForCodePoint(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
  if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;  // half of a pair, alone
  if (cp > 0x10FFFF) return std::nullopt;
  if (cp <= 0xFF) return static_cast<xcb_keysym_t>(cp);
  return 0x01000000u | static_cast<xcb_keysym_t>(cp);
}

}  // namespace larkspire::desktop::x11
