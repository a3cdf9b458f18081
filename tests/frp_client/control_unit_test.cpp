// The control client's rules that need no service: hosts, refusal codes, base addresses,
// lease records, renewals and the bridge configuration text.
#include "frp-client/src/control.hpp"

#include "fixture.hpp"

using namespace frptest;
using frp_client::ControlClient;
using frp_client::FrpLease;
using frp_client::Renewal;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

}  // namespace

TEST(ValidFrpHost, Table) {
  for (const char* ok : {"relay.example", "127.0.0.1", "[::1]", "::1", "2001:db8::7", "[2001:db8::7]", "a", "x-1.y"})
    EXPECT_TRUE(frp_client::valid_frp_host(ok)) << ok;
  for (std::string bad : {"", "relay/x", "user@relay", "relay?x", "relay#x", "re%6cay", "re\\lay", "relay:7000",
                          "relay name", "[::1]:80", "[fe80::1%25eth0]", "[v1.x]", "b\xc3\xbc" "cher"})
    EXPECT_FALSE(frp_client::valid_frp_host(bad)) << bad;
  EXPECT_TRUE(frp_client::valid_frp_host(std::string(253, 'a')));
  EXPECT_FALSE(frp_client::valid_frp_host(std::string(254, 'a')));
}

TEST(RefusalCode, Table) {
  struct Case {
    const char* body;
    const char* code;
  } cases[] = {
      {R"({"errorCode":"CAPACITY"})", "CAPACITY"},
      {R"({"errorCode":"SLOT_UNAVAILABLE","detail":"x"})", "SLOT_UNAVAILABLE"},
      {R"({"errorCode":"capacity"})", "HTTP_503"},
      {R"({"errorCode":""})", "HTTP_503"},
      {R"({"errorCode":7})", "HTTP_503"},
      {R"({"inner":{"errorCode":"CAPACITY"}})", "HTTP_503"},
      {R"(["CAPACITY"])", "HTTP_503"},
      {"CAPACITY", "HTTP_503"},
      {"", "HTTP_503"},
  };
  for (auto& c : cases) EXPECT_EQ(frp_client::refusal_code(c.body, 503), c.code) << c.body;
  EXPECT_EQ(frp_client::refusal_code(R"({"errorCode":")" + std::string(64, 'A') + "\"}", 503), std::string(64, 'A'));
  EXPECT_EQ(frp_client::refusal_code(R"({"errorCode":")" + std::string(65, 'A') + "\"}", 503), "HTTP_503");
}

TEST(ControlClientCreate, BaseAddressAndCaRules) {
  TempDir t;
  struct Case {
    std::string url;
    std::string ca;
    const char* error;   // null: accepted
    const char* origin;  // when accepted
  } cases[] = {
      {"https://relay.example/frp/v1/", "", nullptr, "https://relay.example"},
      {"https://Relay.EXAMPLE:8443/p2p/frp/v1/", "", nullptr, "https://relay.example:8443"},
      {"HTTPS://relay.example:443/frp/v1/", "", nullptr, "https://relay.example"},
      {"https://[0:0::1]:9000/frp/v1/", "", nullptr, "https://[::1]:9000"},
      {"https://relay.example/x/../frp/v1/", "", nullptr, "https://relay.example"},
      {"https://relay.example/frp/v1", "", "FRP 分配地址必须是可信 HTTPS /frp/v1/", nullptr},
      {"https://relay.example/frp/v1/?a=1", "", "FRP 分配地址必须是可信 HTTPS /frp/v1/", nullptr},
      {"https://relay.example/frp/v1/#f", "", "FRP 分配地址必须是可信 HTTPS /frp/v1/", nullptr},
      {"https://user@relay.example/frp/v1/", "", "FRP 分配地址必须是可信 HTTPS /frp/v1/", nullptr},
      {"https://:pw@relay.example/frp/v1/", "", "FRP 分配地址必须是可信 HTTPS /frp/v1/", nullptr},
      {"http://relay.example/frp/v1/", "", "FRP 分配地址必须是可信 HTTPS /frp/v1/", nullptr},
      {"https:///frp/v1/", "", "FRP 分配地址必须是可信 HTTPS /frp/v1/", nullptr},
      {"https://relay.example/" + std::string(1010, 'a') + "/frp/v1/", "", "FRP 分配地址必须是可信 HTTPS /frp/v1/", nullptr},
      {"relay.example/frp/v1/", "", "FRP 分配服务地址无效", nullptr},
      {"https://relay example/frp/v1/", "", "FRP 分配服务地址无效", nullptr},
      {"https://relay.example:70000/frp/v1/", "", "FRP 分配服务地址无效", nullptr},
      {"https://relay.example/frp/v1/", std::string(32769, 'a'), "FRP CA 证书过大", nullptr},
      {"https://relay.example/frp/v1/", "not a certificate", "FRP CA 证书无效", nullptr},
      {"https://relay.example/frp/v1/", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "FRP CA 证书无效", nullptr},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string name = "c";  // appended, not "c" + ...: g++ 12 warns falsely on that (-Wrestrict)
    name += std::to_string(n++);
    auto client = ControlClient::create(c.url, c.ca, new_identity(t, name.c_str()));
    if (c.error) {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error(), c.error) << c.url;
    } else {
      ASSERT_TRUE(client) << c.url << ": " << client.error();
      EXPECT_EQ(client->origin(), c.origin) << c.url;
      EXPECT_EQ(client->acquire_request_id().size(), 64u);
    }
  }
}

TEST(FrpLease, ParsesStrictlyAndWritesTheBridgeConfigurationInItsOrder) {
  auto j = lease_json("123456", kNow);
  j["config"]["token"] = "tok\"en\\with\nescapes\x01!";
  auto lease = FrpLease::parse(j.dump());
  ASSERT_TRUE(lease);
  auto text = lease->bridge_config();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->view(), R"({"serverAddr":"relay.example","serverPort":7000,"tlsServerName":"relay.example","trustedCaPem":)" +
                              nlohmann::json(kCaPem).dump() +
                              R"(,"token":"tok\"en\\with\nescapes\u0001!","proxyName":"desk-123456","remotePort":20000,"leaseExpiresAt":)" +
                              std::to_string(kNow + 600) + "}");
  // The text reads back as the same configuration.
  EXPECT_EQ(nlohmann::json::parse(text->view()), j["config"]);
  EXPECT_EQ(lease->describe().find("tok"), std::string::npos);
  EXPECT_NE(lease->describe().find("<redacted>"), std::string::npos);

  auto without_gateway = lease_json("123456", kNow);
  without_gateway.erase("gatewayCaPem");
  ASSERT_TRUE(FrpLease::parse(without_gateway.dump()));
  EXPECT_EQ(FrpLease::parse(without_gateway.dump())->gateway_ca_pem(), "");

  auto extra_top = lease_json("123456", kNow);
  extra_top["user"] = "x";
  auto extra_config = lease_json("123456", kNow);
  extra_config["config"]["user"] = "x";
  auto port_text = lease_json("123456", kNow);
  port_text["config"]["serverPort"] = "7000";
  auto port_fraction = lease_json("123456", kNow);
  port_fraction["config"]["remotePort"] = 20000.5;
  auto port_range = lease_json("123456", kNow);
  port_range["config"]["remotePort"] = 65536;
  auto no_config = lease_json("123456", kNow);
  no_config.erase("config");
  for (auto& bad : {extra_top, extra_config, port_text, port_fraction, port_range, no_config})
    EXPECT_FALSE(FrpLease::parse(bad.dump())) << bad.dump();
  EXPECT_FALSE(FrpLease::parse(lease_json("123456", kNow).dump() + "{}"));
}

TEST(FrpLease, RenewalsApplyOnlyWhenTheyFit) {
  const std::uint64_t exp = kNow + 600;
  struct Case {
    const char* what;
    Renewal r;
    bool fits;
  } cases[] = {
      {"later expiry", {"lease-0123456789abcdef", 7, kNow + 900, kNow + 450}, true},
      {"same expiry", {"lease-0123456789abcdef", 7, exp, kNow + 1}, true},
      {"earlier expiry", {"lease-0123456789abcdef", 7, exp - 1, kNow + 1}, false},
      {"other lease", {"lease-0123456789abcdeX", 7, kNow + 900, kNow + 450}, false},
      {"other generation", {"lease-0123456789abcdef", 8, kNow + 900, kNow + 450}, false},
      {"past an hour", {"lease-0123456789abcdef", 7, kNow + 3601, kNow + 450}, false},
      {"renewAfter now", {"lease-0123456789abcdef", 7, kNow + 900, kNow}, false},
      {"renewAfter at expiry", {"lease-0123456789abcdef", 7, kNow + 900, kNow + 900}, false},
  };
  for (auto& c : cases) {
    auto lease = FrpLease::parse(lease_json("123456", kNow).dump());
    ASSERT_TRUE(lease);
    EXPECT_EQ(frp_client::renewal_fits(*lease, c.r, kNow), c.fits) << c.what;
    auto applied = lease->apply_renewal(c.r, kNow);
    EXPECT_EQ(applied.ok(), c.fits) << c.what;
    if (c.fits) {
      EXPECT_EQ(lease->expires_at(), static_cast<std::int64_t>(c.r.expires_at));
      EXPECT_EQ(lease->renew_after(), c.r.renew_after);
      EXPECT_NE(lease->bridge_config()->view().find("\"leaseExpiresAt\":" + std::to_string(c.r.expires_at) + "}"),
                std::string_view::npos);
    } else {
      EXPECT_EQ(applied.error(), "FRP 续期与当前租约不匹配");
      EXPECT_EQ(lease->expires_at(), static_cast<std::int64_t>(exp));
      EXPECT_EQ(lease->renew_after(), kNow + 300);
    }
  }
  // Only a lease 5 s or less away is too close for a renewal of the same expiry.
  auto lease = FrpLease::parse(lease_json("123456", kNow).dump());
  EXPECT_FALSE(frp_client::renewal_fits(*lease, {"lease-0123456789abcdef", 7, exp, kNow + 1}, exp - 5));
  EXPECT_TRUE(frp_client::parse_renewal(R"({"leaseId":"l","generation":1,"expiresAt":2,"renewAfter":1})"));
  EXPECT_FALSE(frp_client::parse_renewal(R"({"leaseId":"l","generation":1,"expiresAt":2})"));
  EXPECT_FALSE(frp_client::parse_renewal(R"({"leaseId":"l","generation":1,"expiresAt":2,"renewAfter":1,"x":0})"));
}
