#include "admission.hpp"

#include <gtest/gtest.h>

using namespace lk;
namespace ip = boost::asio::ip;

TEST(Admission, TrustedRanges) {
  struct Case {
    const char* addr;
    bool trusted;
  } cases[] = {
      {"10.1.2.3", true},      {"127.5.0.1", true},   {"169.254.1.1", true}, {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.1.20", true}, {"100.64.0.1", true},
      {"100.128.0.1", false},  {"8.8.8.8", false},    {"::1", true},         {"fd00::1", true},
      {"fc00::1", true},       {"fe80::1", true},     {"fec0::1", false},    {"2001:db8::1", false},
  };
  for (auto& c : cases) EXPECT_EQ(trusted_ip(ip::make_address(c.addr)), c.trusted) << c.addr;
}

TEST(Admission, PeerCheck) {
  EXPECT_TRUE(peer_allowed(ip::make_address("127.0.0.1"), false));
  EXPECT_TRUE(peer_allowed(ip::make_address("::1"), false));
  EXPECT_FALSE(peer_allowed(ip::make_address("192.168.1.20"), false));
  EXPECT_TRUE(peer_allowed(ip::make_address("192.168.1.20"), true));
  EXPECT_FALSE(peer_allowed(ip::make_address("8.8.8.8"), true));
  EXPECT_FALSE(peer_allowed(std::nullopt, true));
}

TEST(Admission, HostHeader) {
  struct Case {
    const char* host;
    std::uint16_t port, tls;
    bool lan, valid;
  } cases[] = {
      {"LOCALHOST:8787", 8787, 8443, false, true},
      {"localhost:8443", 8787, 8443, false, true},
      {"localhost:8443", 8787, 0, false, false},
      {"localhost", 8787, 8443, false, false},
      {"example.com:8787", 8787, 8443, false, false},
      {"127.0.0.1:8787", 8787, 8443, false, true},
      {"127.9.9.9:8787", 8787, 8443, false, true},
      {"127.0.0.1:8788", 8787, 8443, false, false},
      {"[::1]:8787", 8787, 8443, false, true},
      {"::1:8787", 8787, 8443, false, false},
      {"192.168.1.5:8787", 8787, 8443, true, true},
      {"192.168.1.5:8787", 8787, 8443, false, false},
      {"192.168.1.5:8443", 8787, 0, true, true},  // LAN mode keeps 8443 even without HTTPS
      {"8.8.8.8:8787", 8787, 8443, true, false},
      {"[fe80::1]:8787", 8787, 8443, true, true},
      {"127.0.0.1:", 8787, 8443, false, false},
      {"127.0.0.1:87x7", 8787, 8443, false, false},
      {"127.0.0.1:8787\x01", 8787, 8443, false, false},
  };
  for (auto& c : cases) EXPECT_EQ(valid_host(c.host, c.port, c.tls, c.lan), c.valid) << c.host;
  EXPECT_FALSE(valid_host(std::nullopt, 8787, 8443, false));
}

TEST(Admission, InternetOrigin) {
  using V = std::vector<std::string_view>;
  EXPECT_FALSE(internet_origin_ok("POST", std::nullopt, {}));
  EXPECT_TRUE(internet_origin_ok("POST", std::nullopt, V{"http://127.0.0.1:8787"}));
  EXPECT_TRUE(internet_origin_ok("GET", std::nullopt, {}));
  EXPECT_FALSE(internet_origin_ok("GET", std::nullopt, V{"https://evil.example"}));
  EXPECT_FALSE(internet_origin_ok("GET", std::string_view("WebSocket"), {}));
  EXPECT_TRUE(internet_origin_ok("GET", std::string_view("websocket"), V{"http://127.0.0.1:8787"}));
  EXPECT_FALSE(internet_origin_ok("POST", std::nullopt, V{"http://127.0.0.1:8787", "http://127.0.0.1:8787"}));
}

TEST(Admission, SameOrigin) {
  using V = std::vector<std::string_view>;
  EXPECT_TRUE(same_origin("127.0.0.1:8787", V{"http://127.0.0.1:8787"}));
  EXPECT_TRUE(same_origin("LocalHost:8443", V{"HTTPS://localhost:8443"}));
  EXPECT_FALSE(same_origin("127.0.0.1:8787", V{"http://127.0.0.1:8788"}));
  EXPECT_FALSE(same_origin(std::nullopt, V{"http://x"}));
  EXPECT_FALSE(same_origin("127.0.0.1:8787", {}));
  EXPECT_FALSE(same_origin("127.0.0.1:8787", V{"http://127.0.0.1:8787", "http://127.0.0.1:8787"}));
}

TEST(Admission, UpgradeOrigin) {
  using V = std::vector<std::string_view>;
  std::optional<std::string_view> ws("websocket"), host("127.0.0.1:8787");
  struct Case {
    bool secure;
    std::optional<std::string_view> upgrade;
    V origins;
    bool ok;
  } cases[] = {
      {false, ws, {}, true},  // no Origin: not a browser
      {false, ws, {"http://127.0.0.1:8787"}, true},
      {false, ws, {"HTTP://127.0.0.1:8787"}, true},
      {true, ws, {"https://127.0.0.1:8787"}, true},
      {true, ws, {"http://127.0.0.1:8787"}, false},
      {false, ws, {"https://127.0.0.1:8787"}, false},
      {false, ws, {"http://127.0.0.1:8788"}, false},
      {false, ws, {"null"}, false},
      {false, ws, {"http://evil.example"}, false},
      {false, ws, {"http://127.0.0.1:8787", "http://127.0.0.1:8787"}, false},
      {false, std::nullopt, {"http://evil.example"}, true},  // not an upgrade: the route decides
  };
  for (auto& c : cases)
    EXPECT_EQ(upgrade_origin_ok(c.secure, host, c.upgrade, c.origins), c.ok) << (c.origins.empty() ? "" : c.origins[0]);
  EXPECT_FALSE(upgrade_origin_ok(false, std::nullopt, ws, V{"http://127.0.0.1:8787"}));
}
