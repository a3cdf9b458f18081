#include "kit/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubsequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain 文字 😀", "plain 文字 😀"},
      {"\x80", R},                              // lone continuation byte
      {"\x80\x80", R + R},                      // each stray byte on its own
      {"\xE6\x96", R},                          // a cut-off sequence is one
      {"\xE6\x96" "a", R + "a"},
      {"\xF0\x9F\x98", R},                      // three of four bytes: one
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "😀"},
      {"\xC0\xAF", R + R},                      // overlong lead: never valid, byte by byte
      {"\xED\xA0\x80", R + R + R},              // surrogate: the second byte is out of range
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xE0\x80", R + R},                      // E0 needs A0..BF next
      {"\xFF" "z", R + "z"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kit::utf8::lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(kit::utf8::valid(kit::utf8::lossy(c.in)));
  }
}
