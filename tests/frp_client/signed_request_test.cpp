#include "frp-client/src/signed_request.hpp"

#include <openssl/sha.h>

#include "fixture.hpp"

using namespace frptest;
using frp_client::Challenge;
using frp_client::SecretJson;
using frp_client::SignedRequest;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

SecretJson acquire_payload() {
  return SecretJson(nlohmann::json{{"operation", "acquire"}, {"requestId", std::string(62, '0') + "aa"},
                                   {"deviceId", "stale"}});
}

}  // namespace

// The control service's own vector: seed 00..1f, device 123456, nonce "nonceABC".
TEST(SignedRequest, MatchesTheServiceVectorByteForByte) {
  TempDir t;
  auto identity = vector_identity(t);
  auto made = SignedRequest::create(identity, Challenge{"ch_1-x", "nonceABC", kNow + 60}, acquire_payload(), kNow);
  ASSERT_TRUE(made) << made.error();
  const std::string payload = R"({"deviceId":"123456","operation":"acquire","publicKey":")" + identity.public_key() +
                              R"(","requestId":")" + std::string(62, '0') + R"(aa"})";
  EXPECT_EQ(identity.public_key().size(), 60u);
  EXPECT_EQ(made->payload.view(), payload);
  EXPECT_EQ(made->envelope.view(),
            R"({"challengeId":"ch_1-x","signature":"MBUFlgiAyh7z1xXCehEdZY/xy0OuttWHnPr1nnIcEi37mt5akqT2XhF0hkgxq8L9FAj5RqoeD5B14u130EIuBA==","payload":)" +
                payload + "}");
  EXPECT_EQ(frp_client::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SignedRequest, RefusesBadChallengesAndPayloads) {
  TempDir t;
  auto identity = vector_identity(t);
  struct Case {
    const char* what;
    Challenge challenge;
    nlohmann::json payload;
    const char* text;
  } cases[] = {
      {"expires now", {"id", "nonce", kNow}, nlohmann::json::object(), "FRP 挑战已过期或格式无效"},
      {"nonce with a dot", {"id", "non.ce", kNow + 1}, nlohmann::json::object(), "FRP 挑战已过期或格式无效"},
      {"empty id", {"", "nonce", kNow + 1}, nlohmann::json::object(), "FRP 挑战已过期或格式无效"},
      {"129-character id", {std::string(129, 'a'), "nonce", kNow + 1}, nlohmann::json::object(), "FRP 挑战已过期或格式无效"},
      {"array payload", {"id", "nonce", kNow + 1}, nlohmann::json::array(), "FRP 请求必须是 JSON 对象"},
      {"65 KiB payload", {"id", "nonce", kNow + 1}, {{"pad", std::string(65536, 'x')}}, "FRP 请求超过64KiB"},
  };
  for (auto& c : cases) {
    auto made = SignedRequest::create(identity, c.challenge, SecretJson(c.payload), kNow);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error(), c.text) << c.what;
  }
  // 128 characters of the whole alphabet are fine.
  std::string full = "ABCXYZabcxyz0189-_";
  full.resize(128, 'q');
  EXPECT_TRUE(SignedRequest::create(identity, {full, full, kNow + 1}, SecretJson(nlohmann::json::object()), kNow));
}

TEST(SignedRequest, ChallengeRepliesAreReadStrictly) {
  EXPECT_TRUE(frp_client::parse_challenge(R"({"challengeId":"a","nonce":"b","expiresAt":5})"));
  for (const char* body : {R"({"challengeId":"a","nonce":"b"})", R"({"challengeId":"a","nonce":"b","expiresAt":5,"x":1})",
                           R"({"challengeId":"a","nonce":"b","expiresAt":-5})", R"({"challengeId":"a","nonce":"b","expiresAt":5.0})",
                           R"({"challengeId":1,"nonce":"b","expiresAt":5})", R"([])", R"({"challengeId":"a","nonce":"b","expiresAt":5} x)"})
    EXPECT_FALSE(frp_client::parse_challenge(body)) << body;
}

TEST(SignedRequest, RandomTokensAreFreshHex) {
  auto a = frp_client::random_token(), b = frp_client::random_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_NE(a->view(), b->view());
}
