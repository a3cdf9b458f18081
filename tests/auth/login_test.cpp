// POST /api/login: the answer and cookie, the two limiters, the failure hold, the session
// cap, old-session replacement and the extractor's refusals.
#include <gtest/gtest.h>

#include <string>

#include "auth_fixture.hpp"

namespace lk::test {
namespace {

using LoginRoute = AuthFixture;

TEST_F(LoginRoute, SuccessAnswerAndCookie) {
  HttpAnswer a = post_login(kPassword, t0);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  std::string token = kit::json::parse(a.body).at("sessionToken").get<std::string>();
  EXPECT_TRUE(is_lower_hex64(token));
  EXPECT_EQ(a.body, "{\"ok\":true,\"sessionToken\":\"" + token + "\"}");
  ASSERT_EQ(a.headers.size(), 1u);
  EXPECT_EQ(a.headers[0].first, "set-cookie");
  EXPECT_EQ(a.headers[0].second, "larkspire_session=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800");
  EXPECT_TRUE(session_valid(st, token, t0));
}

TEST_F(LoginRoute, SixWrongPasswordsThenHeldForSixtySeconds) {
  for (int i = 0; i < 5; ++i) {
    HttpAnswer a = post_login("wrong-password", t0 + std::chrono::seconds(i));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(error_of(a), "访问密码不正确");
    EXPECT_FALSE(header_of(a, "retry-after"));
  }
  Instant refused = t0 + 5s;
  HttpAnswer sixth = post_login("wrong-password", refused);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(error_of(sixth), "尝试过于频繁，请 60 秒后重试");
  EXPECT_EQ(header_of(sixth, "retry-after"), "60");

  // The right password is refused unseen while the hold lasts, and so is a wrong one;
  // these attempts do not push the end of the hold back.
  for (Instant at : {refused + 1s, refused + 30s, refused + 60s - 1ms}) {
    HttpAnswer right = post_login(kPassword, at);
    EXPECT_EQ(right.status, 429);
    EXPECT_EQ(error_of(right), "尝试过于频繁，请 60 秒后重试");
    EXPECT_EQ(header_of(right, "retry-after"), "60");
    EXPECT_EQ(post_login("wrong-password", at).status, 429);
  }
  // Another address is not held.
  EXPECT_EQ(post_login(kPassword, refused + 1s, "127.0.0.2").status, 200);

  HttpAnswer later = post_login(kPassword, refused + 60s);
  EXPECT_EQ(later.status, 200) << later.body;
}

TEST_F(LoginRoute, AfterTheHoldWrongPasswordsCountAgain) {
  for (int i = 0; i < 6; ++i) post_login("wrong-password", t0);
  EXPECT_EQ(post_login("wrong-password", t0 + 60s).status, 401);
}

// Guesses spread over many addresses trip the total limit: the guessers are held, the
// owner's address, which failed nothing, still gets in.
TEST_F(LoginRoute, ThirtyOneAddressesHitTheTotalLimitAndTheOwnerStillGetsIn) {
  for (int i = 1; i <= 30; ++i)
    EXPECT_EQ(post_login("wrong-password", t0, ("127.0.1." + std::to_string(i)).c_str()).status, 401);
  HttpAnswer a = post_login("wrong-password", t0, "127.0.1.31");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(header_of(a, "retry-after"), "60");
  EXPECT_EQ(post_login(kPassword, t0 + 1s, "127.0.1.1").status, 429);  // failed: refused unseen
  EXPECT_EQ(post_login(kPassword, t0 + 1s, "127.0.1.31").status, 429);
  EXPECT_EQ(post_login(kPassword, t0 + 59s, "127.0.0.1").status, 200);
  EXPECT_EQ(post_login(kPassword, t0 + 59s, "127.0.0.1").status, 200);  // right passwords are not rationed
  EXPECT_EQ(post_login("wrong-password", t0 + 59s, "127.0.0.2").status, 429);
  EXPECT_EQ(post_login(kPassword, t0 + 59s, "127.0.0.2").status, 429);
  EXPECT_EQ(post_login(kPassword, t0 + 61s, "127.0.1.1").status, 200);
}

TEST_F(LoginRoute, RightPasswordAfterFiveFailuresIsAccepted) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post_login("wrong-password", t0).status, 401);
  EXPECT_EQ(post_login(kPassword, t0).status, 200);
}

TEST_F(LoginRoute, SixtyFourSessionsThenTooManyAndLogoutMakesRoom) {
  // 16 from each of four addresses keeps under 20 per address and 120 in all.
  std::vector<std::string> tokens;
  const char* from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (int i = 0; i < 64; ++i) tokens.push_back(good_login(t0, from[i % 4]));
  HttpAnswer full = post_login(kPassword, t0, "127.0.0.5");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(error_of(full), "登录会话过多，请退出旧会话或重启共享");
  EXPECT_FALSE(header_of(full, "set-cookie"));

  EXPECT_EQ(logout(st, bearer(tokens[10]), {}).status, 200);
  EXPECT_FALSE(session_valid(st, tokens[10], t0));
  std::string fresh = good_login(t0, "127.0.0.5");
  EXPECT_TRUE(session_valid(st, fresh, t0));
  EXPECT_EQ(post_login(kPassword, t0, "127.0.0.6").status, 429);

  // Expired sessions make room too.
  EXPECT_EQ(post_login(kPassword, t0 + 8h, "127.0.0.6").status, 200);
}

TEST_F(LoginRoute, SuccessLimiterPerAddressAndInTotal) {
  for (int i = 0; i < 20; ++i) good_login(t0);
  HttpAnswer a = post_login(kPassword, t0);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(error_of(a), "登录过于频繁，请稍后再试");
  EXPECT_EQ(post_login(kPassword, t0 + 60s).status, 200);

  // The total: 120 per window over all addresses. Sessions are logged out as they come,
  // so only the limiter can refuse.
  AuthState fresh{false, kit::SecretString(kSalt), kPassword};
  int ok = 0;
  for (int i = 0; i < 121; ++i) {
    std::string from = "127.0.2." + std::to_string(i / 10 + 1);
    HttpAnswer r = login(fresh, ip(from.c_str()), "application/json", {}, login_body(kPassword), t0);
    if (r.status == 200) {
      ++ok;
      logout(fresh, bearer(kit::json::parse(r.body).at("sessionToken").get<std::string>()), {});
    } else {
      EXPECT_EQ(i, 120);
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(error_of(r), "登录过于频繁，请稍后再试");
    }
  }
  EXPECT_EQ(ok, 120);
}

TEST_F(LoginRoute, LoginWithOldCookieRevokesIt) {
  std::string old = good_login(t0);
  std::string other = good_login(t0);
  std::string fresh = good_login(t0 + 1s, "127.0.0.1", cookie(old));
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(session_valid(st, old, t0 + 1s));
  EXPECT_TRUE(session_valid(st, fresh, t0 + 1s));
  EXPECT_TRUE(session_valid(st, other, t0 + 1s));
  // A bearer token is not replaced: only the browser's cookie marks "this browser".
  good_login(t0 + 2s, "127.0.0.1", bearer(other));
  EXPECT_TRUE(session_valid(st, other, t0 + 2s));
}

TEST_F(LoginRoute, RandomSourceFailureAndUnusableLock) {
  AuthState broken{false, kit::SecretString(kSalt), kPassword,
                   [] { return kit::Result<kit::SecretString>(kit::fail(kRandomUnavailable)); }};
  HttpAnswer a = login(broken, ip("127.0.0.1"), "application/json", {}, login_body(kPassword), t0);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(error_of(a), "系统随机数不可用");

  st.auth.poison_for_test();
  HttpAnswer b = post_login(kPassword, t0);
  EXPECT_EQ(b.status, 503);
  EXPECT_EQ(error_of(b), "认证暂不可用");
}

TEST_F(LoginRoute, DevelopmentModeNeedsNoPassword) {
  AuthState dev{true, kit::SecretString(kSalt), ""};
  HttpAnswer a = login(dev, ip("127.0.0.1"), "application/json", {}, login_body("anything"), t0);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"authRequired\":false,\"ok\":true}");
  EXPECT_TRUE(a.headers.empty());
  EXPECT_EQ(dev_placeholder().size(), 26u);
}

TEST_F(LoginRoute, ExtractorRefusesBeforeTheHandler) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, login_body(kPassword), 415},
      {"text/plain", login_body(kPassword), 415},
      {"application/jsonx", login_body(kPassword), 415},
      {"Application/JSON; charset=utf-8", login_body(kPassword), 200},
      {"application/vnd.api+json", login_body(kPassword), 200},
      {"application/json", "{\"password\":\"secret123", 400},
      {"application/json", "{\"password\":\"a\",\"password\":\"b\"}", 400},
      {"application/json", "{}", 422},
      {"application/json", "[\"secret123\"]", 422},
      {"application/json", "{\"password\":123456}", 422},
      {"application/json", "{\"password\":\"secret123\",\"remember\":true}", 422},
  };
  for (const auto& c : cases) {
    AuthState s{false, kit::SecretString(kSalt), kPassword};
    HttpAnswer a = login(s, ip("127.0.0.1"), c.content_type, {}, c.body, t0);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(a.body.find("secret"), std::string::npos) << "echoes the body";
    }
  }
  // Refused bodies are not counted as failed attempts.
  for (int i = 0; i < 10; ++i) login(st, ip("127.0.0.1"), "application/json", {}, "{}", t0);
  EXPECT_EQ(post_login("wrong-password", t0).status, 401);
}

}  // namespace
}  // namespace lk::test
