// Internet mode end to end on loopback: lk_start with an empty "frp" against the relay
// doubles (control service, frp relay server, HTTPS gateway), the real relay bridge and the
// in-memory web server, reached with curl through the gateway as a browser would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "../frp_client/relay_double.hpp"
#include "../identity/fixture.hpp"
#include "larkspire.h"
#include "process.hpp"
#include "relayed.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const char* kInternet = R"({"port":8787,"lan":false,"password":"secret123","fps":30,"frp":{}})";

std::string start(const char* config) {
  char* err = lk_start(config, frptest::refuse_all, frptest::release);
  if (!err) return "";
  std::string s(err);
  lk_string_free(err);
  return s;
}

json status() {
  char* s = lk_status();
  auto j = json::parse(s);
  lk_string_free(s);
  return j;
}

// curl as the outside viewer: both test CAs, no proxy; the status line's code and the body.
struct Fetched {
  int code = 0;
  std::string body;
};
Fetched curl(const std::string& ca, const std::vector<std::string>& extra, const std::string& url) {
  std::vector<std::string> args = {"-sS", "--noproxy", "*", "--max-time", "60", "--cacert", ca,
                                   "-o", "-", "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto r = lk::test::runProgram("/usr/bin/curl", args);
  Fetched f;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return f;
  f.code = std::atoi(r.out.c_str() + nl + 1);
  f.body = r.out.substr(0, nl);
  return f;
}

// The relay settings on the doubles, the identity in the scratch directory.
void point_at(frptest::RelayDouble& relay, const idtest::TempDir& t) {
  setenv("HOME", t.path().c_str(), 1);
  setenv("QUORVEL_FRP_CONTROL_URL", relay.base_url().c_str(), 1);
  setenv("QUORVEL_FRP_CONTROL_CA_PEM", relay.ca().c_str(), 1);
  setenv("QUORVEL_FRP_IDENTITY_DIR", (t.path() / "identity").c_str(), 1);
  setenv("QUORVEL_FRP_LEGACY_DIR", (t.path() / "legacy").c_str(), 1);
}

}  // namespace

TEST(InternetMode, ServesTheViewerThroughTheGatewayAndTheRelay) {
  frptest::RelayDouble relay(LK_RELAY_DOUBLE);
  if (!relay.started()) GTEST_SKIP() << "relay double not built";
  idtest::TempDir t;
  point_at(relay, t);
  const std::string cas = (t.path() / "cas.pem").string();
  std::ofstream(cas) << relay.ca("control-ca") << relay.ca("gateway-ca");

  EXPECT_EQ(lk_frp_supported(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(start(kInternet), "");
  auto first = status();
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["port"], 8787);
  EXPECT_EQ(first["tlsPort"], 0);
  EXPECT_EQ(start(kInternet), "服务已经启动");

  // Every phase on the way is one of the lifecycle's, and none is a failure.
  std::vector<std::string> phases;
  json st;
  for (auto until = t0 + 120s; std::chrono::steady_clock::now() < until;) {
    st = status();
    std::string phase = st["frp"]["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "Ready" || phase == "Failed") break;
    std::this_thread::sleep_for(10ms);
  }
  const auto ready_after = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(st["frp"]["phase"], "Ready") << st.dump();
  std::string seen;
  for (auto& p : phases) {
    seen += p + " ";
    EXPECT_TRUE(p == "Starting" || p == "Provisioning" || p == "Registering" || p == "Checking" || p == "Ready") << p;
  }
  std::printf("phases: %s; Ready after %.2f s\n", seen.c_str(), std::chrono::duration<double>(ready_after).count());
  const std::string device = st["frp"]["deviceId"];
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.control_port()) + "/p2p/" + device + "/";
  EXPECT_EQ(st["frp"]["publicUrl"], url);
  EXPECT_TRUE(st["frp"]["expiresAt"].is_number());
  EXPECT_TRUE(st["frp"]["error"].is_null());
  EXPECT_EQ(st["frp"]["teardownComplete"], false);
  EXPECT_EQ(st["connected"], false);

  // The share link leads through the gateway and the relay to the viewer page.
  auto page = curl(cas, {"-L"}, url);
  EXPECT_EQ(page.code, 200);
  EXPECT_NE(page.body.find("<title>Quorvel"), std::string::npos) << page.body.substr(0, 300);

  // The probe path answers the challenge that the runtime gave the service, and nothing else.
  std::string challenge, proof;
  for (auto& e : relay.log())
    if (e.value("operation", "") == "ready") {
      auto payload = json::parse(e["body"].get<std::string>())["payload"];
      challenge = payload["challenge"];
      proof = payload["proof"];
    }
  ASSERT_EQ(challenge.size(), 64u);
  const std::string health = "https://127.0.0.1:" + std::to_string(relay.gateway_port()) + "/api/frp-health";
  auto good = curl(cas, {"-H", "X-Quorvel-Probe: " + challenge}, health);
  EXPECT_EQ(good.code, 200);
  EXPECT_EQ(json::parse(good.body, nullptr, false), json({{"proof", proof}}));
  auto bare = curl(cas, {}, health);
  EXPECT_EQ(bare.code, 404);
  EXPECT_EQ(bare.body, R"({"error":"未找到"})");

  // A login through the gateway: its Origin is rewritten to the one the host accepts.
  auto login = curl(cas, {"-H", "Origin: https://127.0.0.1:" + std::to_string(relay.gateway_port()), "-H",
                          "Content-Type: application/json", "--data", R"({"password":"secret123"})"},
                    "https://127.0.0.1:" + std::to_string(relay.gateway_port()) + "/api/login");
  EXPECT_EQ(login.code, 200) << login.body;

  // lk_stop returns at once; the lease is released by the teardown shortly after.
  const auto s0 = std::chrono::steady_clock::now();
  lk_stop();
  EXPECT_EQ(status().dump(), R"({"connected":false,"running":false})");
  auto released = [&] {
    for (auto& e : relay.log())
      if (e.value("operation", "") == "release") return true;
    return false;
  };
  while (!released() && std::chrono::steady_clock::now() - s0 < 60s) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(released());
  std::printf("lease released %.2f s after lk_stop\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());

  // Sharing again makes a new session once the old one has gone.
  ASSERT_EQ(start(kInternet), "");
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    st = status();
    if (st["frp"]["phase"] == "Ready" || st["frp"]["phase"] == "Failed") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(st["frp"]["phase"], "Ready") << st.dump();
  EXPECT_EQ(st["frp"]["deviceId"], device);  // the same identity
  lk_stop();
}

// Capacity refusals first (retried with one request id, their text shown meanwhile), then
// a service that never confirms the entry: renewals go on, and the session fails when the
// 30 s for a first passed probe are over.
TEST(InternetMode, RetriesCapacityRenewsAndTimesOutWithoutAConfirmedEntry) {
  frptest::RelayDouble relay(LK_RELAY_DOUBLE);
  if (!relay.started()) GTEST_SKIP() << "relay double not built";
  idtest::TempDir t;
  point_at(relay, t);
  relay.faults(R"({"renewAfterSeconds":3})");
  relay.script(R"([{"endpoint":"lease","operation":"acquire","status":503,"errorCode":"CAPACITY","times":3},
                   {"operation":"ready","merge":{"ready":false},"times":1000}])");

  ASSERT_EQ(start(kInternet), "");
  const auto t0 = std::chrono::steady_clock::now();
  bool saw_refusal = false, saw_checking = false;
  json st;
  for (auto until = t0 + 180s; std::chrono::steady_clock::now() < until;) {
    st = status();
    auto& frp = st["frp"];
    if (frp["error"].is_string() && frp["phase"] == "Provisioning") {
      EXPECT_EQ(frp["error"], "FRP 分配服务拒绝请求（HTTP 503，POST " + relay.base_url() + "lease）");
      saw_refusal = true;
    }
    if (frp["phase"] == "Checking") saw_checking = true;
    EXPECT_NE(frp["phase"], "Ready");
    if (frp["phase"] == "Failed") break;
    std::this_thread::sleep_for(20ms);
  }
  const double failed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("Failed after %.2f s, renewals %s\n", failed_after, st["frp"]["renewals"].dump().c_str());
  EXPECT_EQ(st["frp"]["phase"], "Failed");
  EXPECT_EQ(st["frp"]["error"], "FRP 代理注册或 HTTPS 入口验证超时");
  EXPECT_GE(failed_after, 30.0);
  EXPECT_TRUE(saw_refusal);
  EXPECT_TRUE(saw_checking);
  EXPECT_GE(st["frp"]["renewals"].get<int>(), 1);
  EXPECT_EQ(st["running"], true);  // until lk_stop: the slot still holds the runtime

  std::set<std::string> ids;
  int acquires = 0;
  for (auto& e : relay.log())
    if (e.value("operation", "") == "acquire") {
      ++acquires;
      ids.insert(json::parse(e["body"].get<std::string>())["payload"]["requestId"].get<std::string>());
    }
  EXPECT_EQ(acquires, 4);
  EXPECT_EQ(ids.size(), 1u);
  lk_stop();
}

TEST(InternetMode, NeedsAnAbsoluteHome) {
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(start(kInternet), "无法定位用户身份目录");
  EXPECT_EQ(status().dump(), R"({"connected":false,"running":false})");
}
