// The RFC 3986 splitter behind the share link and the updater's address checks.
#include "kit/url_parts.hpp"

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(UrlParts, TellsAbsentFromEmptyComponents) {
  auto u = splitUrl("https://h.example:8443/a/b?#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "h.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "");
  EXPECT_EQ(u->fragment, "");
  EXPECT_FALSE(u->userInfo);

  u = splitUrl("https://h.example/a");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->query);
  EXPECT_FALSE(u->fragment);
  EXPECT_FALSE(u->port);

  u = splitUrl("https://@h/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->userInfo, "");

  u = splitUrl("https://[2001:db8::1]:443/p%20q/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "[2001:db8::1]");
  EXPECT_EQ(u->path, "/p%20q/");

  for (const char* bad : {"no-scheme/p", "1https://h/", "https://h/p q", "https://h/%zz", "https://h/%4",
                          "https://[not-v6]/", "https://h:80x/", "https://h/é", "https://h/<x>"})
    EXPECT_FALSE(splitUrl(bad)) << bad;
}

}  // namespace
}  // namespace kit
