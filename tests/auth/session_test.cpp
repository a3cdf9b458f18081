// Finding the session of a request, GET /api/session with its identity record, expiry,
// and POST /api/logout.
#include <gtest/gtest.h>

#include <string>

#include "auth_fixture.hpp"
#include "identity.hpp"

namespace lk::test {
namespace {

class SessionRoute : public AuthFixture {
 protected:
  HostRun run{std::string(64, 'e'), Transport::websocket};
  HttpAnswer session(const TokenHeaders& h, Instant at, bool busy = false) { return get_session(st, h, run, busy, at); }
};

TEST_F(SessionRoute, EachTokenSourceAndTheRefusals) {
  std::string t = good_login(t0);
  EXPECT_EQ(session(bearer(t), t0).status, 200);
  EXPECT_EQ(session(cookie(t), t0).status, 200);
  EXPECT_EQ(session(Headers{{}, {"larkspire.v1, auth." + t}, {}}, t0).status, 200);

  const Headers refused[] = {
      Headers{{"bearer " + t}, {}, {}},
      Headers{{}, {}, {"larkspire_session=" + t + "; larkspire_session=" + t}},
      Headers{{}, {}, {"larkspire_session=" + t.substr(1)}},
      Headers{{"Bearer " + std::string(64, '0')}, {}, {}},  // well-formed, names no session
      Headers{},
  };
  for (const auto& h : refused) {
    HttpAnswer a = session(h, t0);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(error_of(a), "请先登录");
  }
}

TEST_F(SessionRoute, FirstSourceWithATokenDecides) {
  std::string live = good_login(t0);
  std::string dead(64, '0');
  // A dead bearer token is not rescued by a live cookie or subprotocol...
  EXPECT_FALSE(valid_session(st, Headers{{"Bearer " + dead}, {"auth." + live}, {"larkspire_session=" + live}}, t0));
  EXPECT_FALSE(valid_session(st, Headers{{}, {"auth." + dead}, {"larkspire_session=" + live}}, t0));
  // ...but a malformed earlier source yields no candidate, so the next one is used.
  auto got = valid_session(st, Headers{{"bearer " + dead}, {"auth.xyz"}, {"larkspire_session=" + live}}, t0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->str(), live);
  got = valid_session(st, Headers{{"Bearer " + live}, {"auth." + dead}, {}}, t0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->str(), live);
}

TEST_F(SessionRoute, ExpiresEightHoursAfterIssueWhateverTheUse) {
  std::string t = good_login(t0);
  EXPECT_EQ(session(bearer(t), t0 + 4h).status, 200);
  EXPECT_EQ(session(bearer(t), t0 + 8h - 1ms).status, 200);
  HttpAnswer a = session(bearer(t), t0 + 8h);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(error_of(a), "请先登录");
  EXPECT_FALSE(session_valid(st, t, t0 + 8h));
}

TEST_F(SessionRoute, BodyIsTheIdentityWithOkAndBusyInKeyOrder) {
  std::string t = good_login(t0);
  HttpAnswer a = session(cookie(t), t0, true);
  ASSERT_EQ(a.status, 200);
  std::string id = session_id(run.host_instance, t);
  EXPECT_TRUE(is_lower_hex64(id));
  EXPECT_EQ(a.body,
            "{\"build\":\"mac-0.2.18-control-v3\",\"busy\":true,"
            "\"clipboard\":{\"mimeTypes\":[\"text/plain\",\"image/png\"],\"read\":true,\"write\":true},"
            "\"hostInstance\":\"" + run.host_instance + "\",\"mediaPull\":\"batch-v1\",\"ok\":true,"
            "\"sessionId\":\"" + id + "\",\"transport\":\"websocket\"}");
  EXPECT_EQ(kit::json::parse(session(cookie(t), t0, false).body).at("busy"), false);
}

TEST(Identity, SessionIdFollowsHostRunAndSession) {
  const std::string h1(64, '1'), h2(64, '2'), s1(64, 'a'), s2(64, 'b');
  EXPECT_EQ(session_id(h1, s1), session_id(h1, s1));
  EXPECT_NE(session_id(h1, s1), session_id(h2, s1));
  EXPECT_NE(session_id(h1, s1), session_id(h1, s2));
  EXPECT_EQ(session_id(h1, s1).find(s1), std::string::npos);
  EXPECT_EQ(session_identity(HostRun{h1, Transport::frp}, s1).at("transport"), "frp");
}

TEST_F(SessionRoute, LogoutRevokesAndReleasesTheClipboard) {
  std::string a = good_login(t0), b = good_login(t0);
  std::vector<std::string> released;
  auto forget = [&](std::string_view token) {
    // Runs after the Auth lock is released: a session check from here must not deadlock.
    EXPECT_FALSE(session_valid(st, token, t0));
    released.emplace_back(token);
  };
  HttpAnswer out = logout(st, cookie(a), forget);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}");
  EXPECT_EQ(header_of(out, "set-cookie"), "larkspire_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(released, std::vector<std::string>{a});
  EXPECT_EQ(session(cookie(a), t0).status, 401);
  EXPECT_EQ(session(cookie(b), t0).status, 200);

  // Bearer wins over the cookie; the subprotocol is not a logout source.
  logout(st, Headers{{"Bearer " + b}, {}, {"larkspire_session=" + a}}, forget);
  EXPECT_EQ(released.back(), b);
  EXPECT_FALSE(session_valid(st, b, t0));
  std::string c = good_login(t0);
  logout(st, Headers{{}, {"auth." + c}, {}}, forget);
  EXPECT_TRUE(session_valid(st, c, t0));
}

TEST_F(SessionRoute, LogoutWithoutTokenStillClearsTheCookie) {
  bool called = false;
  HttpAnswer out = logout(st, Headers{}, [&](std::string_view) { called = true; });
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}");
  EXPECT_EQ(header_of(out, "set-cookie"), "larkspire_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_FALSE(called);
  // An unknown token: the same answer.
  EXPECT_EQ(logout(st, bearer(std::string(64, '0')), {}).status, 200);

  st.auth.poison_for_test();
  HttpAnswer broken = logout(st, bearer(std::string(64, '0')), {});
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(error_of(broken), "认证暂不可用");
  EXPECT_EQ(logout(st, Headers{}, {}).status, 200);  // no token: the lock is never needed
  EXPECT_FALSE(valid_session(st, bearer(std::string(64, '0')), t0));
}

TEST_F(SessionRoute, DevelopmentModeAuthenticatesEveryRequest) {
  AuthState dev{true, kit::SecretString(kSalt), ""};
  auto got = valid_session(dev, Headers{}, t0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), dev_placeholder());
  EXPECT_TRUE(session_valid(dev, "anything", t0));
  HttpAnswer a = get_session(dev, Headers{}, run, false, t0);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(kit::json::parse(a.body).at("sessionId"), session_id(run.host_instance, dev_placeholder()));
}

}  // namespace
}  // namespace lk::test
