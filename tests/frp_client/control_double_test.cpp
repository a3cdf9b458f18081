// The control client against the control service double: signed calls it verifies,
// refusals, body limits, time-outs, redirects, proxies, device-number rotation and the
// lease checks, each fault scripted through the double's admin port.
#include <chrono>
#include <set>

#include "fixture.hpp"
#include "frp-client/src/control.hpp"
#include "relay_double.hpp"

using namespace frptest;
using frp_client::ControlClient;
using nlohmann::json;

namespace {

class ControlDouble : public RelayDoubleSuite {
 protected:

  ControlClient client(frp_client::DeviceIdentity identity, frp_client::UnixClock clock = frp_client::unix_now) {
    auto made = ControlClient::create(double_->base_url(), double_->ca(), std::move(identity), std::move(clock));
    if (!made) ADD_FAILURE() << made.error();
    return std::move(made).value();
  }
  // The logged lease requests of one operation, their payloads parsed.
  std::vector<json> lease_requests(const std::string& operation) {
    std::vector<json> out;
    for (auto& e : double_->log())
      if (e["path"] == "/p2p/frp/v1/lease" && e.value("operation", "") == operation) out.push_back(e);
    return out;
  }
  std::string lease_url() const { return double_->base_url() + "lease"; }

  TempDir t_;
};

}  // namespace

TEST_F(ControlDouble, AcquireRenewReleaseAreSignedAndVerified) {
  auto c = client(new_identity(t_));
  const std::string id = c.identity().id();
  auto lease = c.acquire();
  ASSERT_TRUE(lease) << lease.error().code << " " << lease.error().message;
  EXPECT_EQ(lease->device_id(), id);
  EXPECT_EQ(lease->discovery_url(), "https://127.0.0.1:" + std::to_string(double_->control_port()) + "/p2p/" + id + "/");
  EXPECT_TRUE(c.identity().registered());
  EXPECT_NE(slurp(t_.path() / "id" / "identity.json").find("\"registered\":true"), std::string::npos);

  auto acquires = lease_requests("acquire");
  ASSERT_EQ(acquires.size(), 1u);
  EXPECT_EQ(acquires[0]["status"], 200);
  EXPECT_TRUE(acquires[0]["verified"].get<bool>());
  auto envelope = json::parse(acquires[0]["body"].get<std::string>());
  EXPECT_EQ(envelope["payload"]["requestId"], std::string(c.acquire_request_id().view()));

  auto config = lease->bridge_config();
  ASSERT_TRUE(config);
  auto cfg = json::parse(config->view());
  EXPECT_EQ(cfg["serverAddr"], "127.0.0.1");
  EXPECT_EQ(cfg["tlsServerName"], "relay.test");
  EXPECT_EQ(cfg["trustedCaPem"], double_->ca("relay-ca"));

  auto renewal = c.renew(*lease);
  ASSERT_TRUE(renewal) << renewal.error().message;
  EXPECT_TRUE(lease->apply_renewal(*renewal));
  ASSERT_TRUE(c.release(*lease)) ;
  auto again = c.release(*lease);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "LEASE_UNKNOWN");
  EXPECT_EQ(again.error().message, "FRP 分配服务拒绝请求（HTTP 409，POST " + lease_url() + "）");
  for (const char* op : {"renew", "release"})
    for (auto& e : lease_requests(op)) EXPECT_TRUE(e["verified"].get<bool>()) << op;
  // Every renew and release carries a fresh request identifier.
  std::set<std::string> ids;
  for (const char* op : {"renew", "release"})
    for (auto& e : lease_requests(op)) ids.insert(json::parse(e["body"].get<std::string>())["payload"]["requestId"]);
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(ControlDouble, RefusalsCarryTheServiceCodeOrTheStatus) {
  auto c = client(new_identity(t_));
  const std::string message = "FRP 分配服务拒绝请求（HTTP 503，POST " + lease_url() + "）";
  struct Case {
    std::string code;
    std::string expected;
  } cases[] = {{"CAPACITY", "CAPACITY"}, {"capacity", "HTTP_503"}, {std::string(65, 'A'), "HTTP_503"}};
  for (auto& k : cases) {
    double_->script(json{{"endpoint", "lease"}, {"status", 503}, {"errorCode", k.code}}.dump());
    auto r = c.acquire();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, k.expected);
    EXPECT_EQ(r.error().message, message);
  }
  // A refused challenge names its own address.
  double_->script(R"({"endpoint":"challenge","status":500,"body":"oops"})");
  auto r = c.acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "HTTP_500");
  EXPECT_EQ(r.error().message, "FRP 分配服务拒绝请求（HTTP 500，POST " + double_->base_url() + "challenge）");
}

TEST_F(ControlDouble, BodiesAreBoundedBeforeTheyAreRead) {
  auto c = client(new_identity(t_));
  struct Case {
    int size;
    int status;
    const char* message;
  } cases[] = {
      {65537, 200, "FRP 响应超过64KiB"},
      {65537, 503, "FRP 响应超过64KiB"},  // the limit comes before the status
      {65536, 200, "FRP 租约格式无效"},
  };
  for (auto& k : cases) {
    double_->script(json{{"endpoint", "lease"}, {"status", k.status}, {"bodySize", k.size}}.dump());
    auto r = c.acquire();
    ASSERT_FALSE(r) << k.size;
    EXPECT_EQ(r.error().code, "RESPONSE") << k.size;
    EXPECT_EQ(r.error().message, k.message) << k.size;
  }
  double_->script(R"({"endpoint":"lease","body":""})");
  auto empty = c.acquire();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "FRP 租约大小无效");
}

TEST_F(ControlDouble, ProxiesOfTheEnvironmentAreNotUsed) {
  auto c = client(new_identity(t_));
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(v, "http://127.0.0.1:1", 1);
  auto lease = c.acquire();
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  ASSERT_TRUE(lease) << lease.error().message;
}

TEST_F(ControlDouble, ASlowServiceIsCutAtTwoSeconds) {
  auto c = client(new_identity(t_));
  double_->script(R"({"delayMs":3000})");
  const auto start = std::chrono::steady_clock::now();
  auto r = c.acquire();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NETWORK");
  EXPECT_EQ(r.error().message, "无法连接 FRP 分配服务（TLS、网络或请求超时）");
  // Never before the time-out; and ended by it, not by the answer 3 s later.
  EXPECT_GE(took, 1.7);
  EXPECT_LT(took, 2.9);
}

TEST_F(ControlDouble, RedirectsAreRefusalsAndNotFollowed) {
  auto c = client(new_identity(t_));
  double_->script(json{{"endpoint", "challenge"}, {"location", double_->base_url() + "challenge"}}.dump());
  auto r = c.acquire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "HTTP_302");
  EXPECT_EQ(double_->log().size(), 1u);
}

TEST_F(ControlDouble, OnlyTheBundleIsTrusted) {
  // The platform's roots do not know the double's CA, and neither does another CA.
  for (std::string ca : {std::string(), double_->ca("other-ca")}) {
    auto made = ControlClient::create(double_->base_url(), ca, new_identity(t_, ca.empty() ? "a" : "b"));
    ASSERT_TRUE(made) << made.error();
    auto r = made->acquire();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "NETWORK");
  }
  // A bundle of the other CA and the double's: either may sign.
  auto both = ControlClient::create(double_->base_url(), double_->ca("other-ca") + double_->ca(), new_identity(t_, "c"));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->acquire());
  double_->faults(R"({"controlCert":"wrong-name"})");
  auto wrong = client(new_identity(t_, "d")).acquire();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "NETWORK");
}

TEST_F(ControlDouble, TakenDeviceNumbersRotateThreeTimes) {
  auto c = client(new_identity(t_));
  double_->script(R"({"endpoint":"lease","operation":"acquire","status":409,"errorCode":"DEVICE_ID_TAKEN","times":3})");
  auto lease = c.acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  auto acquires = lease_requests("acquire");
  ASSERT_EQ(acquires.size(), 4u);
  std::set<std::string> numbers, request_ids;
  for (auto& e : acquires) {
    auto p = json::parse(e["body"].get<std::string>())["payload"];
    numbers.insert(p["deviceId"]);
    request_ids.insert(p["requestId"]);
    EXPECT_TRUE(e["verified"].get<bool>());
  }
  EXPECT_EQ(numbers.size(), 4u);
  EXPECT_EQ(request_ids.size(), 4u);
  EXPECT_EQ(lease->device_id(), c.identity().id());
  EXPECT_EQ(json::parse(acquires.back()["body"].get<std::string>())["payload"]["deviceId"], c.identity().id());

  // A fourth refusal reaches the caller; a registered identity keeps its number.
  auto fresh = client(new_identity(t_, "fresh"));
  double_->reset();
  double_->script(R"({"endpoint":"lease","operation":"acquire","status":409,"errorCode":"DEVICE_ID_TAKEN","times":4})");
  auto refused = fresh.acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "DEVICE_ID_TAKEN");
  EXPECT_EQ(lease_requests("acquire").size(), 4u);

  const std::string registered_id = c.identity().id();
  double_->reset();
  double_->script(R"({"endpoint":"lease","operation":"acquire","status":409,"errorCode":"DEVICE_ID_TAKEN"})");
  auto kept = c.acquire();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().code, "DEVICE_ID_TAKEN");
  EXPECT_EQ(c.identity().id(), registered_id);
  EXPECT_EQ(lease_requests("acquire").size(), 1u);
}

TEST_F(ControlDouble, LeasesAreCheckedBeforeUse) {
  const std::uint64_t now = frp_client::unix_now();
  auto c = client(new_identity(t_), [now] { return now; });
  const std::string id = c.identity().id();
  const std::string g = std::to_string(double_->gateway_port());
  const char* fields = "FRP 租约字段或有效期无效";
  const char* foreign = "FRP 固定入口不属于可信分配服务或本机设备";
  struct Case {
    const char* what;
    json merge;
    const char* message;  // null: accepted
  } cases[] = {
      {"expires in 3,601 s", {{"config", {{"leaseExpiresAt", now + 3601}}}}, fields},
      {"expires in 5 s", {{"config", {{"leaseExpiresAt", now + 5}}}, {"renewAfter", now + 1}}, fields},
      {"renewAfter at expiry", {{"config", {{"leaseExpiresAt", now + 600}}}, {"renewAfter", now + 600}}, fields},
      {"renewAfter 0", {{"renewAfter", 0}}, fields},
      {"schema 3", {{"schema", 3}}, fields},
      {"another device", {{"deviceId", "999999"}}, fields},
      {"short leaseId", {{"leaseId", "lease-short"}}, fields},
      {"generation 0", {{"generation", 0}}, fields},
      {"serverAddr with a slash", {{"config", {{"serverAddr", "relay/x"}}}}, fields},
      {"serverPort 0", {{"config", {{"serverPort", 0}}}}, fields},
      {"proxyName with a space", {{"config", {{"proxyName", "desk 1"}}}}, fields},
      {"remotePort 9999", {{"config", {{"remotePort", 9999}}}}, fields},
      {"15-byte token", {{"config", {{"token", "0123456789abcde"}}}}, fields},
      {"token with a zero byte", {{"config", {{"token", std::string("0123456789abcdef\0x", 18)}}}}, fields},
      {"relay CA without a certificate", {{"config", {{"trustedCaPem", "-----BEGIN PRIVATE KEY-----"}}}}, fields},
      {"gateway CA of 32,769 bytes", {{"gatewayCaPem", std::string(32769, 'a')}}, fields},
      {"an extra member", {{"user", "x"}}, "FRP 租约格式无效"},
      {"an extra config member", {{"config", {{"user", "x"}}}}, "FRP 租约格式无效"},
      {"publicOrigin not a URL", {{"publicOrigin", "127.0.0.1:" + g}}, "FRP 入口无效"},
      {"publicOrigin with a path", {{"publicOrigin", "https://127.0.0.1:" + g + "/x/"}}, foreign},
      {"publicOrigin on another host", {{"publicOrigin", "https://localhost:" + g + "/"}}, foreign},
      {"publicOrigin over http", {{"publicOrigin", "http://127.0.0.1:" + g + "/"}}, foreign},
      {"publicOrigin with user", {{"publicOrigin", "https://u@127.0.0.1:" + g + "/"}}, foreign},
      {"publicOrigin with a query", {{"publicOrigin", "https://127.0.0.1:" + g + "/?q"}}, foreign},
      {"publicOrigin with a fragment", {{"publicOrigin", "https://127.0.0.1:" + g + "/#f"}}, foreign},
      {"discoveryUrl of another device", {{"discoveryUrl", double_->base_url().substr(0, double_->base_url().find("/p2p/")) + "/p2p/999999/"}}, foreign},
      {"publicOrigin without a path", {{"publicOrigin", "https://127.0.0.1:" + g}}, nullptr},
      {"an IPv6 relay address", {{"config", {{"serverAddr", "::1"}}}}, nullptr},
      {"expires in 3,600 s", {{"config", {{"leaseExpiresAt", now + 3600}}}}, nullptr},
      {"no gateway CA", {{"gatewayCaPem", nullptr}}, nullptr},
  };
  for (auto& k : cases) {
    double_->script(json{{"endpoint", "lease"}, {"operation", "acquire"}, {"merge", k.merge}}.dump());
    auto r = c.acquire();
    if (k.message) {
      ASSERT_FALSE(r) << k.what;
      EXPECT_EQ(r.error().code, "RESPONSE") << k.what;
      EXPECT_EQ(r.error().message, k.message) << k.what;
      EXPECT_FALSE(c.identity().registered()) << k.what;
    } else {
      EXPECT_TRUE(r) << k.what << ": " << r.error().message;
    }
  }
  // Every acquire was verified and carried the one request identifier of the client.
  std::set<std::string> request_ids;
  for (auto& e : lease_requests("acquire")) request_ids.insert(json::parse(e["body"].get<std::string>())["payload"]["requestId"]);
  EXPECT_EQ(request_ids, std::set<std::string>{std::string(c.acquire_request_id().view())});
}
