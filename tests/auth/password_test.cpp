// The password rule and the salted digest.
#include <gtest/gtest.h>

#include <string>

#include "auth.hpp"
#include "password.hpp"
#include "token.hpp"

namespace lk {
namespace {

TEST(PasswordRule, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"abcde", false, "5 characters"},
      {"abcdef", true, "6 characters"},
      {"abc\0ef"s, false, "6 characters, one NUL"},
      {std::string(257, 'a'), false, "257 ASCII bytes"},
      {std::string(256, 'a'), true, "256 ASCII bytes"},
      {"密码密码密码", true, "6 Chinese characters (18 bytes)"},
      {"密码密码密", false, "5 Chinese characters (15 bytes: counted as characters, not bytes)"},
      {"😀😀😀😀😀😀", true, "6 characters outside the BMP (24 bytes)"},
      {[] { std::string s; for (int i = 0; i < 86; ++i) s += "密"; return s; }(), false, "86 Chinese characters (258 bytes)"},
      {"abcde\xff", false, "not UTF-8"},
      {"abcd\xed\xa0\x80", false, "an encoded surrogate"},
      {"abcd\xc0\xaf", false, "an overlong form"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_password(c.text), c.ok) << c.why;
}

TEST(PasswordDigest, IsSha256OfSaltThenPassword) {
  // SHA-256("abc"), FIPS 180-2.
  const unsigned char want[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                  0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                  0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  auto d = password_digest("a", "bc");
  ASSERT_EQ(d.size(), 32u);
  EXPECT_EQ(d.view(), std::string_view(reinterpret_cast<const char*>(want), 32));
}

TEST(AuthMatches, OnlyTheExactPasswordUnderThisSalt) {
  Auth a(kit::SecretString(std::string(64, '1')), "secret123");
  EXPECT_TRUE(a.matches("secret123"));
  EXPECT_FALSE(a.matches("secret12"));
  EXPECT_FALSE(a.matches("secret1234"));
  EXPECT_FALSE(a.matches("Secret123"));
  EXPECT_FALSE(a.matches(""));
  // Another start's salt gives another digest for the same password.
  Auth b(kit::SecretString(std::string(64, '2')), "secret123");
  EXPECT_FALSE(kit::constant_time_equal(password_digest(std::string(64, '1'), "x").view(),
                                        password_digest(std::string(64, '2'), "x").view()));
  EXPECT_TRUE(b.matches("secret123"));
}

}  // namespace
}  // namespace lk
