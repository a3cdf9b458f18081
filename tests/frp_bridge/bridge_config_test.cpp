#include "bridge_config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kit/json.hpp"
#include "test_ca.hpp"

using namespace quorvel::frp;
using kit::json::Json;

namespace {

const std::int64_t kNow = 1'800'000'000;

Json good_config() {
  static const std::string ca = make_test_ca_pem();
  return Json{{"serverAddr", "relay.example.net"}, {"serverPort", 7000},
              {"tlsServerName", "relay.test"},     {"trustedCaPem", ca},
              {"token", "0123456789abcdef"},       {"proxyName", "desk-123456"},
              {"remotePort", 20000},               {"leaseExpiresAt", kNow + 600}};
}

bool accepted(const std::string& text) { return parse_bridge_config(text, kNow).ok(); }

}  // namespace

TEST(BridgeConfig, GoodConfigParsesEveryField) {
  auto c = parse_bridge_config(good_config().dump(), kNow);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->server_addr, "relay.example.net");
  EXPECT_EQ(c->server_port, 7000);
  EXPECT_EQ(c->tls_server_name, "relay.test");
  EXPECT_EQ(c->token.view(), "0123456789abcdef");
  EXPECT_EQ(c->proxy_name, "desk-123456");
  EXPECT_EQ(c->remote_port, 20000);
  EXPECT_EQ(c->lease_expires_at, kNow + 600);
}

TEST(BridgeConfig, TextLevelCases) {
  std::string good = good_config().dump();
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good + "  \n", true},
      {good + good, false},
      {good + "x", false},
      {"", false},
      {"[]", false},
      {good.substr(0, good.size() - 1), false},
      {std::string(65537, ' '), false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.text), c.ok) << c.text.substr(0, 80);
  EXPECT_EQ(parse_bridge_config(good + "x", kNow).error(), "invalid embedded FRP configuration");
}

TEST(BridgeConfig, FieldCases) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    bool ok;
  } cases[] = {
      {"extra key", [](Json& j) { j["user"] = "x"; }, false},
      {"missing token", [](Json& j) { j.erase("token"); }, false},
      {"null token", [](Json& j) { j["token"] = nullptr; }, false},
      {"port as string", [](Json& j) { j["serverPort"] = "7000"; }, false},
      {"port as float", [](Json& j) { j["serverPort"] = 7000.0; }, false},
      {"port 0", [](Json& j) { j["serverPort"] = 0; }, false},
      {"port 65536", [](Json& j) { j["serverPort"] = 65536; }, false},
      {"port 1", [](Json& j) { j["serverPort"] = 1; }, true},
      {"remote 9999", [](Json& j) { j["remotePort"] = 9999; }, false},
      {"remote 1024", [](Json& j) { j["remotePort"] = 1024; }, false},
      {"remote 10000", [](Json& j) { j["remotePort"] = 10000; }, true},
      {"token 15 bytes", [](Json& j) { j["token"] = std::string(15, 'a'); }, false},
      {"token 4096 bytes", [](Json& j) { j["token"] = std::string(4096, 'a'); }, true},
      {"token 4097 bytes", [](Json& j) { j["token"] = std::string(4097, 'a'); }, false},
      {"proxy 80 chars", [](Json& j) { j["proxyName"] = std::string(80, 'a'); }, true},
      {"proxy 81 chars", [](Json& j) { j["proxyName"] = std::string(81, 'a'); }, false},
      {"proxy starts -", [](Json& j) { j["proxyName"] = "-desk"; }, false},
      {"proxy starts _", [](Json& j) { j["proxyName"] = "_desk"; }, false},
      {"proxy with dot", [](Json& j) { j["proxyName"] = "desk.1"; }, false},
      {"lease 3600 ahead", [](Json& j) { j["leaseExpiresAt"] = kNow + 3600; }, true},
      {"lease 3601 ahead", [](Json& j) { j["leaseExpiresAt"] = kNow + 3601; }, false},
      {"lease now", [](Json& j) { j["leaseExpiresAt"] = kNow; }, false},
      {"lease past", [](Json& j) { j["leaseExpiresAt"] = kNow - 1; }, false},
      {"ca only a key block",
       [](Json& j) { j["trustedCaPem"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"; }, false},
      {"ca garbage then cert",
       [](Json& j) {
         j["trustedCaPem"] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                             j["trustedCaPem"].get<std::string>();
       },
       true},
      {"ca 32769 bytes",
       [](Json& j) {
         std::string ca = j["trustedCaPem"].get<std::string>();
         j["trustedCaPem"] = ca + std::string(32769 - ca.size(), '\n');
       },
       false},
      {"ca 32768 bytes",
       [](Json& j) {
         std::string ca = j["trustedCaPem"].get<std::string>();
         j["trustedCaPem"] = ca + std::string(32768 - ca.size(), '\n');
       },
       true},
  };
  for (const auto& c : cases) {
    Json j = good_config();
    c.edit(j);
    EXPECT_EQ(accepted(j.dump()), c.ok) << c.what;
  }
}

TEST(BridgeConfig, ValidHost) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"relay.test", true},        {"a-1.b2.example", true}, {"127.0.0.1", true},
      {"2001:db8::1", true},       {"::1", true},            {"localhost", true},
      {"224.0.0.1", false},        {"239.1.2.3", false},     {"0.0.0.0", false},
      {"::", false},               {"ff02::1", false},       {"::ffff:0.0.0.0", false},
      {"a..b", false},             {"relay.test.", false},   {".relay", false},
      {"-a.test", false},          {"a-.test", false},       {"a_b.test", false},
      {"a b", false},              {"b\xc3\xa4r.test", false}, {"", false},
      {"[::1]", false},            {"fe80::1%eth0", false},  {std::string(63, 'a') + ".b", true},
      {std::string(64, 'a'), false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_frp_host(c.host), c.ok) << c.host;
}

TEST(BridgeConfig, CaStoreCountsOnlyParsableCertificates) {
  std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  int n = 0;
  EXPECT_TRUE(ca_store_from_pem(make_test_ca_pem() + key + "text between\n" + make_test_ca_pem(), &n));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(ca_store_from_pem(key, &n));
  EXPECT_EQ(n, 0);
}
