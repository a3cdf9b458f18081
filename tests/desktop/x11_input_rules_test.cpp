// The X11 sink's own rules, without a server: wheel steps, keysyms for typed characters
// and where each viewer key sits on an X keyboard.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <set>
#include <vector>

#include "desktop/input/key_codes.hpp"
#include "desktop/platform/x11/text_keysyms.hpp"
#include "desktop/platform/x11/wheel_steps.hpp"
#include "desktop/platform/x11/x11_key_table.hpp"

namespace {

using namespace larkspire::desktop;
using namespace larkspire::desktop::x11;

TEST(WheelSteps, FiftyPixelsMakeAStepAndAReversalStartsAfresh) {
  struct Case {
    std::vector<std::int32_t> pixels;
    std::vector<int> steps;
    std::int64_t rest;
  };
  const std::vector<Case> cases = {
      {{120}, {2}, 20},
      {{30, 30}, {0, 1}, 10},
      {{-49, -1}, {0, -1}, 0},
      {{40, -40}, {0, 0}, -40},          // the reversal drops the 40 gathered upwards
      {{40, -60}, {0, -1}, -10},
      {{-2147483647 - 1}, {-10}, -48},   // a fling is capped, its excess dropped
      {{2147483647, 2147483647}, {10, 10}, 44},
      {{0, 0}, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    WheelSteps w;
    std::vector<int> got;
    for (auto p : c.pixels) got.push_back(w.add(p));
    EXPECT_EQ(got, c.steps) << c.pixels.front();
    EXPECT_EQ(w.rest(), c.rest) << c.pixels.front();
  }
  WheelSteps w;
  w.add(49);
  w.reset();
  EXPECT_EQ(w.add(1), 0);
}

TEST(TextKeysyms, LatinOneAsIsOthersAsUnicodeControlsMostlySkipped) {
  struct Case {
    char32_t cp;
    std::optional<xcb_keysym_t> sym;
  };
  const std::vector<Case> cases = {
      {U'a', XK_a},          {U'A', XK_A},          {U' ', XK_space},     {U'~', XK_asciitilde},
      {U'\u00e9', XK_eacute}, {U'\u00a0', XK_nobreakspace}, {U'\u00ff', XK_ydiaeresis},
      {U'\u20ac', 0x010020ac}, {U'\u4f60', 0x01004f60}, {U'\U0001F600', 0x0101F600},
      {U'\n', XK_Return},    {U'\r', XK_Return},    {U'\t', XK_Tab},
      {U'\x01', std::nullopt}, {U'\x1b', std::nullopt}, {U'\x7f', std::nullopt}, {U'\x85', std::nullopt},
      {char32_t(0xD800), std::nullopt}, {char32_t(0x110000), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(keysymForCodePoint(c.cp), c.sym) << std::hex << std::uint32_t(c.cp);
}

TEST(XKeyTable, EveryViewerKeyHasItsOwnPlace) {
  std::size_t n = 0;
  const KeyName* names = keyNames(n);
  std::set<std::uint16_t> evdev;
  std::set<xcb_keysym_t> syms;
  for (std::size_t i = 0; i < n; ++i) {
    auto k = xKeyFor(names[i].keyCode);
    ASSERT_TRUE(k) << names[i].code;
    evdev.insert(k->evdev);
    syms.insert(k->usKeysym);
  }
  EXPECT_EQ(evdev.size(), n);
  EXPECT_EQ(syms.size(), n);
  // Spot checks against linux/input-event-codes.h.
  EXPECT_EQ(xKeyFor(*keyCodeForName("KeyA"))->evdev, 30);
  EXPECT_EQ(xKeyFor(*keyCodeForName("ShiftLeft"))->evdev, 42);
  EXPECT_EQ(xKeyFor(*keyCodeForName("ArrowUp"))->evdev, 103);
  EXPECT_EQ(xKeyFor(*keyCodeForName("F11"))->evdev, 87);
  EXPECT_EQ(xKeyFor(*keyCodeForName("MetaLeft"))->usKeysym, xcb_keysym_t(XK_Super_L));
  EXPECT_FALSE(xKeyFor(10));
}

}  // namespace
