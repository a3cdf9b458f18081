#include "desktop/platform/x11/x11_clipboard_atoms.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace larkspire::desktop::x11 {

std::optional<ClipboardAtoms> ClipboardAtoms::intern(xcb_connection_t* c) {
  const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "INCR", "INTEGER", "ATOM",
                         "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8", "image/png", "image/tiff",
                         "LARKSPIRE_CLIPBOARD_STAMP", "LARKSPIRE_CLIPBOARD_0", "LARKSPIRE_CLIPBOARD_1",
                         "LARKSPIRE_CLIPBOARD_2", "LARKSPIRE_CLIPBOARD_3"};
  constexpr std::size_t n = sizeof names / sizeof names[0];
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const char* name : names) cookies.push_back(xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name));
  xcb_atom_t got[n];
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookies[i], nullptr);
    got[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    ok = ok && r && r->atom != XCB_ATOM_NONE;
    std::free(r);
  }
  if (!ok) return std::nullopt;
  ClipboardAtoms a{};
  xcb_atom_t* fields[] = {&a.clipboard, &a.targets, &a.timestamp, &a.multiple, &a.incr, &a.integer, &a.atom,
                          &a.utf8String, &a.string, &a.text, &a.textPlainUtf8, &a.imagePng, &a.imageTiff,
                          &a.stamp, &a.slots[0], &a.slots[1], &a.slots[2], &a.slots[3]};
  for (std::size_t i = 0; i < n; ++i) *fields[i] = got[i];
  return a;
}

}  // namespace larkspire::desktop::x11
