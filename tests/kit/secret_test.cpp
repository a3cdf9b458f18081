#include "kit/secret.hpp"

#include <gtest/gtest.h>

TEST(Secret, ConstantTimeCompare) {
  EXPECT_TRUE(kit::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(kit::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(kit::constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(kit::constant_time_equal("", ""));
}

TEST(Secret, StringIsWipedOnClearAndMovedFromIsEmpty) {
  kit::SecretString s(std::string("secret123"));
  const char* p = s.c_str();
  std::string copy(p, 9);
  s.clear();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(p[i], '\0');  // the short-string buffer itself
  kit::SecretString a(std::string(40, 'x'));
  kit::SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 40u);
  EXPECT_TRUE(b == kit::SecretString(std::string(40, 'x')));
  kit::SecretBytes bytes(reinterpret_cast<const std::uint8_t*>("key"), 3);
  EXPECT_EQ(bytes.view(), "key");
}
