// The relay runtime's lifecycle against the control-service double, with the real
// in-memory web server behind the factory and a scripted bridge session whose relayed
// streams the test itself opens (the probe goes through them to the server's handler).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "../frp_client/relay_double.hpp"
#include "../identity/fixture.hpp"
#include "bridge.hpp"
#include "frp-client/src/runtime.hpp"
#include "frp_adapter.hpp"
#include "relayed.hpp"

using namespace std::chrono_literals;
using frp_client::FrpRuntime;
using nlohmann::json;

namespace {

// The bridge session's side, scripted by the test.
struct FakeBridge {
  std::mutex m;
  std::string phase = "proxy-registered";
  std::optional<std::string> status_error;
  bool refuse_renew = false;
  std::optional<std::string> refuse_start;
  bool entry_up = true;  // the probe reaches the server
  int starts = 0, stops = 0, renews = 0;
  std::optional<kit::QueueSender<lk::MemoryStream>> streams;

  void set(const std::function<void(FakeBridge&)>& f) {
    std::lock_guard lk(m);
    f(*this);
  }
  template <class T>
  T get(const std::function<T(FakeBridge&)>& f) {
    std::lock_guard lk(m);
    return f(*this);
  }
};

class FakeSession : public frp_client::RelaySession {
 public:
  explicit FakeSession(std::shared_ptr<FakeBridge> b) : b_(std::move(b)) {}
  kit::Result<std::string> phase() override {
    std::lock_guard lk(b_->m);
    if (b_->status_error) return kit::fail(*b_->status_error);
    return b_->phase;
  }
  kit::Status renew(std::uint64_t) override {
    std::lock_guard lk(b_->m);
    ++b_->renews;
    if (b_->refuse_renew) return kit::fail("FRP 运行中续期被拒绝");
    return kit::ok();
  }
  void stop() override {
    std::lock_guard lk(b_->m);
    ++b_->stops;
  }
  lk::MemoryStreamReceiver into_streams(frp_client::RelayRunTime&) override {
    auto [tx, rx] = kit::bounded_queue<lk::MemoryStream>(16);
    std::lock_guard lk(b_->m);
    b_->streams.emplace(std::move(tx));
    return std::move(rx);
  }

 private:
  std::shared_ptr<FakeBridge> b_;
};

// The probe as the public entry would carry it: the challenge in the header, through a
// relayed stream to the server, whose answer must carry the proof.
bool probe_through(FakeBridge& b, const kit::SecretString& challenge, const kit::SecretString& proof) {
  std::optional<kit::QueueSender<lk::MemoryStream>> tx;
  {
    std::lock_guard lk(b.m);
    if (!b.entry_up || !b.streams) return false;
    tx.emplace(*b.streams);
  }
  auto answer = frptest::relay(*tx, "GET /api/frp-health HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nX-Quorvel-Probe: " +
                                        challenge.str() + "\r\nConnection: close\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return false;
  auto body = json::parse(frptest::body_of(answer), nullptr, false);
  return body.is_object() && body.value("proof", "") == proof.str();
}

frp_client::RelayParts fake_parts(std::shared_ptr<FakeBridge> b) {
  frp_client::RelayParts parts;
  parts.start_bridge = [b](const kit::SecretString& config) -> kit::Result<std::unique_ptr<frp_client::RelaySession>> {
    std::lock_guard lk(b->m);
    ++b->starts;
    EXPECT_NE(config.view().find("\"token\""), std::string_view::npos);
    if (b->refuse_start) return kit::fail(*b->refuse_start);
    return std::unique_ptr<frp_client::RelaySession>(std::make_unique<FakeSession>(b));
  };
  parts.verify = [b](frp_client::ControlClient&, const frp_client::FrpLease&, const kit::SecretString& challenge,
                     const kit::SecretString& proof) { return probe_through(*b, challenge, proof); };
  return parts;
}

// The real factory, keeping the last server's stop signal for the test.
class RecordingFactory : public lk::DeskFactory {
 public:
  RecordingFactory()
      : inner_(kit::SecretString(std::string("secret123")), frptest::null_desktop(), 30) {}
  kit::Result<std::unique_ptr<lk::DeskServer>> start(lk::MemoryStreamReceiver streams, const kit::SecretString& c,
                                                     const kit::SecretString& p) override {
    auto made = inner_.start(std::move(streams), c, p);
    if (made) {
      std::lock_guard lk(m_);
      stop_ = made.value()->stop_signal();
      ++starts_;
    }
    return made;
  }
  void stop_server() {
    std::lock_guard lk(m_);
    if (stop_) stop_();
  }
  int starts() {
    std::lock_guard lk(m_);
    return starts_;
  }

 private:
  lk::frp_adapter::Factory inner_;
  std::mutex m_;
  lk::StopSignal stop_;
  int starts_ = 0;
};

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    double_ = std::make_unique<frptest::RelayDouble>(LK_RELAY_DOUBLE);
    if (!double_->started()) GTEST_SKIP() << "relay double not built";
    settings_.control_url = double_->base_url();
    settings_.control_ca_pem = double_->ca();
    settings_.identity_dir = (t_.path() / "identity").string();
    settings_.legacy_dir = (t_.path() / "legacy").string();
  }

  std::unique_ptr<FrpRuntime> start() {
    auto r = FrpRuntime::start(settings_, factory_, fake_parts(bridge_));
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(r.value()) : nullptr;
  }

  // Polls the snapshot until `pred` holds; a bound far above the quiet figure.
  lk::FrpSnapshot wait_for(const FrpRuntime& r, const std::function<bool(const lk::FrpSnapshot&)>& pred,
                           std::chrono::seconds bound = 60s) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto s = r.snapshot();
      if (pred(s) || std::chrono::steady_clock::now() > until) return s;
      std::this_thread::sleep_for(10ms);
    }
  }
  static bool phase_is(const lk::FrpSnapshot& s, const char* p) { return s.phase == p; }

  std::vector<json> lease_requests(const std::string& op) {
    std::vector<json> out;
    for (auto& e : double_->log())
      if (e.value("operation", "") == op) out.push_back(e);
    return out;
  }
  std::string request_id(const json& entry) {
    return json::parse(entry["body"].get<std::string>())["payload"]["requestId"];
  }
  // Lease events in the double's own event lines (released leases in particular).
  // Threads of this process named `name`.
  static int threads_named(const std::string& name) {
    int n = 0;
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm = frptest::slurp(task.path() / "comm");
      if (comm == name + "\n") ++n;
    }
    return n;
  }
  int events(const std::string& name) {
    auto log = frptest::slurp(double_->dir() / "events.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find("\"event\":\"" + name + "\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  idtest::TempDir t_;
  std::unique_ptr<frptest::RelayDouble> double_;
  lk::FrpSettings settings_;
  std::shared_ptr<RecordingFactory> factory_ = std::make_shared<RecordingFactory>();
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
};

}  // namespace

TEST_F(Runtime, ReachesReadyFollowsTheProbeAndTearsDownOnStop) {
  // A slow first lease answer shows the provisioning snapshot.
  double_->script(R"({"endpoint":"lease","operation":"acquire","delayMs":1500})");
  auto r = start();
  auto prov = wait_for(*r, [](auto& s) { return s.phase == "Provisioning"; });
  EXPECT_EQ(prov.phase, "Provisioning");
  EXPECT_EQ(prov.device_id, "");
  EXPECT_FALSE(prov.expires_at);
  EXPECT_FALSE(prov.public_url);
  auto j = prov.to_json();
  for (const char* key : {"deviceId", "error", "expiresAt", "phase", "publicUrl", "renewals", "teardownComplete",
                          "viewersConnected"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_TRUE(j["expiresAt"].is_null());

  auto ready = wait_for(*r, [](auto& s) { return s.phase == "Ready"; });
  ASSERT_EQ(ready.phase, "Ready") << ready.to_json().dump();
  ASSERT_FALSE(ready.device_id.empty());
  const std::string url =
      "https://127.0.0.1:" + std::to_string(double_->control_port()) + "/p2p/" + ready.device_id + "/";
  EXPECT_EQ(ready.public_url, url);
  EXPECT_TRUE(ready.expires_at);
  EXPECT_FALSE(ready.error);
  EXPECT_FALSE(ready.viewers_connected);
  EXPECT_EQ(threads_named("quorvel-frp"), 1);

  // One failed probe turns it back to Checking; the next passed one restores the address.
  bridge_->set([](FakeBridge& b) { b.entry_up = false; });
  auto checking = wait_for(*r, [](auto& s) { return s.phase == "Checking"; });
  EXPECT_EQ(checking.phase, "Checking");
  EXPECT_FALSE(checking.public_url);
  bridge_->set([](FakeBridge& b) { b.entry_up = true; });
  auto again = wait_for(*r, [](auto& s) { return s.phase == "Ready"; });
  EXPECT_EQ(again.public_url, url);

  r->stop();
  auto stopped = r->snapshot();
  EXPECT_EQ(stopped.phase, "Stopped");
  EXPECT_FALSE(stopped.public_url);
  EXPECT_FALSE(stopped.error);
  auto done = wait_for(*r, [](auto& s) { return s.teardown_complete; });
  EXPECT_TRUE(done.teardown_complete);
  EXPECT_EQ(done.phase, "Stopped");
  EXPECT_EQ(bridge_->get<int>([](FakeBridge& b) { return b.stops; }), 1);
  EXPECT_EQ(lease_requests("release").size(), 1u);
  EXPECT_EQ(events("lease-released"), 1);
  // The detached lifecycle thread ends by itself after its teardown.
  for (int i = 0; i < 1000 && threads_named("quorvel-frp") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads_named("quorvel-frp"), 0);
  // The server has stopped: it no longer takes streams.
  auto tx = bridge_->get<kit::QueueSender<lk::MemoryStream>>([](FakeBridge& b) { return *b.streams; });
  EXPECT_EQ(frptest::relay(tx, "GET / HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"), "");
  r->stop();  // again: nothing more
  EXPECT_EQ(r->snapshot().phase, "Stopped");
}

TEST_F(Runtime, RetriesCapacityWithOneRequestIdAndRenews) {
  double_->faults(R"({"renewAfterSeconds":3})");
  double_->script(R"({"endpoint":"lease","operation":"acquire","status":503,"errorCode":"CAPACITY","times":3})");
  auto r = start();
  auto retrying = wait_for(*r, [](auto& s) { return s.error.has_value(); });
  EXPECT_EQ(retrying.phase, "Provisioning");
  ASSERT_TRUE(retrying.error);
  EXPECT_EQ(*retrying.error, "FRP 分配服务拒绝请求（HTTP 503，POST " + double_->base_url() + "lease）");

  auto ready = wait_for(*r, [](auto& s) { return s.phase == "Ready"; });
  ASSERT_EQ(ready.phase, "Ready") << ready.to_json().dump();
  EXPECT_FALSE(ready.error);
  auto acquires = lease_requests("acquire");
  ASSERT_EQ(acquires.size(), 4u);
  std::set<std::string> ids;
  for (auto& a : acquires) ids.insert(request_id(a));
  EXPECT_EQ(ids.size(), 1u);

  auto renewed = wait_for(*r, [](auto& s) { return s.renewals >= 1; });
  EXPECT_GE(renewed.renewals, 1u);
  EXPECT_GE(*renewed.expires_at, *ready.expires_at);
  EXPECT_EQ(renewed.phase, "Ready");
  EXPECT_GE(bridge_->get<int>([](FakeBridge& b) { return b.renews; }), 1);
}

TEST_F(Runtime, ARenewalTheBridgeRefusesEndsTheSession) {
  double_->faults(R"({"renewAfterSeconds":3})");
  bridge_->set([](FakeBridge& b) { b.refuse_renew = true; });
  auto r = start();
  auto failed = wait_for(*r, [](auto& s) { return s.phase == "Failed"; });
  EXPECT_EQ(failed.phase, "Failed");
  EXPECT_EQ(failed.error, "FRP 续期无效，已停止旧会话");
  EXPECT_EQ(failed.renewals, 0u);
  auto done = wait_for(*r, [](auto& s) { return s.teardown_complete; });
  EXPECT_TRUE(done.teardown_complete);
  EXPECT_EQ(done.phase, "Failed");  // final for the lifecycle; stop still makes it Stopped
  EXPECT_EQ(lease_requests("release").size(), 1u);
  r->stop();
  EXPECT_EQ(r->snapshot().phase, "Stopped");
}

TEST_F(Runtime, FailuresEndTheSessionWithTheirText) {
  struct Case {
    const char* what;
    std::function<void(FakeBridge&)> script;
    bool stop_server;
    std::string error;
    std::size_t releases;
  } cases[] = {
      {"bridge closed", [](FakeBridge& b) { b.phase = "closed"; }, false, "FRP 连接被拒绝、已关闭或租约已失效", 1},
      {"bridge failed", [](FakeBridge& b) { b.phase = "failed"; }, false, "FRP 连接被拒绝、已关闭或租约已失效", 1},
      {"status unreadable", [](FakeBridge& b) { b.status_error = "FRP 状态格式错误"; }, false, "FRP 状态格式错误", 1},
      {"bridge refuses the configuration",
       [](FakeBridge& b) { b.refuse_start = "FRP 受限配置无效或已有活动租约"; }, false,
       "FRP 受限配置无效或已有活动租约", 1},
      {"server stopped", [](FakeBridge& b) { b.phase = "registering"; }, true, "FRP 服务停止或租约已过期", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    bridge_ = std::make_shared<FakeBridge>();
    bridge_->set(c.script);
    factory_ = std::make_shared<RecordingFactory>();
    double_->reset();
    auto r = start();
    if (c.stop_server) {
      wait_for(*r, [](auto& s) { return s.phase == "Registering"; });
      factory_->stop_server();
    }
    auto done = wait_for(*r, [](auto& s) { return s.teardown_complete; });
    EXPECT_EQ(done.phase, "Failed");
    EXPECT_EQ(done.error, c.error);
    EXPECT_FALSE(done.public_url);
    EXPECT_EQ(lease_requests("release").size(), c.releases);
    // The lifecycle let go of the factory (password, desktop) before its end.
    EXPECT_EQ(factory_.use_count(), 1);
  }
}

TEST_F(Runtime, WithoutAPassedProbeTheSessionTimesOut) {
  bridge_->set([](FakeBridge& b) { b.phase = "registering"; });
  auto t0 = std::chrono::steady_clock::now();
  auto r = start();
  auto reg = wait_for(*r, [](auto& s) { return s.phase == "Registering"; });
  EXPECT_EQ(reg.phase, "Registering");
  EXPECT_FALSE(reg.public_url);
  // Registered but the entry never answers: Checking, until the deadline.
  bridge_->set([](FakeBridge& b) {
    b.phase = "proxy-registered";
    b.entry_up = false;
  });
  auto failed = wait_for(*r, [](auto& s) { return s.phase == "Failed"; }, 120s);
  EXPECT_EQ(failed.error, "FRP 代理注册或 HTTPS 入口验证超时");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(wait_for(*r, [](auto& s) { return s.teardown_complete; }).teardown_complete);
}

TEST_F(Runtime, OnePassedProbeLiftsTheDeadline) {
  auto r = start();
  ASSERT_EQ(wait_for(*r, [](auto& s) { return s.phase == "Ready"; }).phase, "Ready");
  bridge_->set([](FakeBridge& b) { b.phase = "registering"; });
  ASSERT_EQ(wait_for(*r, [](auto& s) { return s.phase == "Registering"; }).phase, "Registering");
  // Well past the 30 s of the first probe's deadline, it still waits for the proxy.
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 32s) {
    EXPECT_EQ(r->snapshot().phase, "Registering");
    std::this_thread::sleep_for(500ms);
  }
  bridge_->set([](FakeBridge& b) { b.phase = "proxy-registered"; });
  EXPECT_EQ(wait_for(*r, [](auto& s) { return s.phase == "Ready"; }).phase, "Ready");
}

TEST_F(Runtime, OneSessionAtATime) {
  auto first = start();
  ASSERT_EQ(wait_for(*first, [](auto& s) { return s.phase == "Ready"; }).phase, "Ready");

  // A second runtime waits for the first one's teardown; stopped meanwhile, it ends at
  // once without asking for a lease.
  auto waiting = start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiting->snapshot().phase, "Starting");
  waiting->stop();
  EXPECT_TRUE(wait_for(*waiting, [](auto& s) { return s.teardown_complete; }).teardown_complete);
  EXPECT_EQ(waiting->snapshot().phase, "Stopped");
  EXPECT_EQ(lease_requests("acquire").size(), 1u);

  // The next one starts once the first has released its lease.
  auto next = start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(next->snapshot().phase, "Starting");
  first.reset();  // destroying it stops it
  ASSERT_EQ(wait_for(*next, [](auto& s) { return s.phase == "Ready"; }).phase, "Ready");
  auto log = double_->log();
  int released_at = -1, second_acquire_at = -1, acquires = 0;
  for (int i = 0; i < static_cast<int>(log.size()); ++i) {
    auto op = log[i].value("operation", "");
    if (op == "release" && released_at < 0) released_at = i;
    if (op == "acquire" && ++acquires == 2) second_acquire_at = i;
  }
  EXPECT_GE(released_at, 0);
  EXPECT_GT(second_acquire_at, released_at);
  EXPECT_EQ(factory_->starts(), 2);
}

TEST_F(Runtime, StopWhileRetryingObtainsNoLease) {
  double_->script(R"({"endpoint":"lease","operation":"acquire","status":503,"errorCode":"CAPACITY","times":1000})");
  auto r = start();
  ASSERT_TRUE(wait_for(*r, [](auto& s) { return s.error.has_value(); }).error);
  r->stop();
  auto done = wait_for(*r, [](auto& s) { return s.teardown_complete; });
  EXPECT_EQ(done.phase, "Stopped");
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.device_id, "");
  EXPECT_EQ(lease_requests("release").size(), 0u);
  EXPECT_EQ(bridge_->get<int>([](FakeBridge& b) { return b.starts; }), 0);
}

TEST(RuntimeStart, RefusesRelativeDirectories) {
  struct {
    std::string identity;
    std::optional<std::string> legacy;
  } cases[] = {{"ids", std::nullopt}, {"", std::nullopt}, {"/ids", std::string("legacy")}, {"/ids", std::string()}};
  for (auto& c : cases) {
    lk::FrpSettings s;
    s.control_url = "https://127.0.0.1:1/p2p/frp/v1/";
    s.identity_dir = c.identity;
    s.legacy_dir = c.legacy;
    auto r = FrpRuntime::start(s, std::make_shared<RecordingFactory>(), fake_parts(std::make_shared<FakeBridge>()));
    ASSERT_FALSE(r) << c.identity;
    EXPECT_EQ(r.error(), "FRP 身份目录必须使用绝对路径");
  }
}
