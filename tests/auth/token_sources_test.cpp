// Tokens and the three places a request can carry one.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "auth_fixture.hpp"
#include "session_token.hpp"
#include "token.hpp"

namespace lk::test {
namespace {

const std::string T(64, 'b');        // a well-formed token
const std::string U = std::string(32, 'C') + std::string(32, '0');  // upper case is accepted on input

TEST(NewToken, IsSixtyFourLowercaseHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = new_token();
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_TRUE(is_lower_hex64(t->view())) << t->view();
    seen.insert(t->str());
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(BearerToken, SchemeIsExactAndTokenIsSixtyFourHex) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"Bearer " + T}, T},
      {{"Bearer " + U}, U},
      {{"bearer " + T}, std::nullopt},
      {{"BEARER " + T}, std::nullopt},
      {{"Bearer  " + T}, std::nullopt},
      {{"Bearer " + T.substr(1)}, std::nullopt},
      {{"Bearer " + T + "0"}, std::nullopt},
      {{"Bearer " + T.substr(1) + "g"}, std::nullopt},
      {{"Basic abc", "Bearer " + T}, std::nullopt},  // only the first header counts
      {{"Bearer " + T, "Basic abc"}, T},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Headers h{c.values, {}, {}};
    auto got = bearer_token(h);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want)
        << (c.values.empty() ? "(none)" : c.values[0]);
  }
}

TEST(CookieToken, OnlyOneWellFormedSessionCookie) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"larkspire_session=" + T}, T},
      {{"a=1; larkspire_session=" + T + "; b=2"}, T},
      {{"  larkspire_session=" + T + "  ;flag"}, T},  // trimmed; a piece without "=" is skipped
      {{"theme=dark", "larkspire_session=" + T}, T},  // later Cookie headers are searched too
      {{"larkspire_session=" + T + "; larkspire_session=" + T}, std::nullopt},
      {{"larkspire_session=" + T, "larkspire_session=" + T}, std::nullopt},
      {{"larkspire_session=" + T.substr(1)}, std::nullopt},  // 63 digits
      {{"larkspire_session=" + T + "; larkspire_session=short"}, std::nullopt},
      {{"Larkspire_Session=" + T}, std::nullopt},  // name is case-sensitive
      {{"larkspire_session_x=" + T}, std::nullopt},
      {{"x=\xff", "larkspire_session=" + T}, std::nullopt},  // a value that is not text ends the search
      {{"larkspire_session=" + T, "x=\x01"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Headers h{{}, {}, c.values};
    auto got = cookie_token(h);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want)
        << (c.values.empty() ? "(none)" : c.values[0]);
  }
}

TEST(ProtocolToken, FirstAuthItemInSubprotocolList) {
  const std::string V = std::string(64, 'd');
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"larkspire.v1, auth." + T}, T},
      {{"larkspire.v1,auth." + T}, T},
      {{"larkspire.v1", "auth." + T}, T},
      {{"auth." + T + ", auth." + V}, T},
      {{"auth.short, auth." + V}, V},  // a malformed item is passed over, not fatal
      {{"larkspire.v1"}, std::nullopt},
      {{"Auth." + T}, std::nullopt},
      {{"auth." + T.substr(1)}, std::nullopt},
      {{"x\x7f", "auth." + T}, std::nullopt},  // a value that is not text stops this source
  };
  for (const auto& c : cases) {
    Headers h{{}, c.values, {}};
    auto got = protocol_token(h);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.values[0];
  }
}

}  // namespace
}  // namespace lk::test
