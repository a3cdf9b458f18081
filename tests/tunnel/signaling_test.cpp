#include "signaling.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "kit/base64.hpp"
#include "log_capture.hpp"
#include "process.hpp"
#include "relay_double.hpp"
#include "ws_client.hpp"

using namespace larkspire_tunnel;
using namespace std::chrono_literals;
using kit::json::Json;
using kit::log::Level;
using relay_double::RelayDouble;
using tunnel_test::count_logged;
namespace fs = std::filesystem;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new tunnel_test::LogCapture);

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "lk-signaling-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& n) const { return path_ / n; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string describe(const SignalEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, signal::Connected>) return "connected";
        if constexpr (std::is_same_v<T, signal::AuthOk>)
          return "auth-ok registered=" + std::to_string(v.registered) + " " + kit::json::dump(v.ice_servers);
        if constexpr (std::is_same_v<T, signal::Failed>) return "failed:" + v.text;
        if constexpr (std::is_same_v<T, signal::IdRotated>) return "rotated:" + v.code;
        if constexpr (std::is_same_v<T, signal::Offer>) return "offer:" + v.sdp;
        if constexpr (std::is_same_v<T, signal::Candidate>) return "candidate:" + v.candidate + "|" + v.mid;
        if constexpr (std::is_same_v<T, signal::PeerLeft>) return "peer-left";
        if constexpr (std::is_same_v<T, signal::Disconnected>) return "disconnected";
      },
      e);
}

SignalingTimings quick() {
  SignalingTimings t;
  t.keepalive = 100ms;
  t.silence = 10s;  // far above what a loaded machine takes for scrypt and a round trip
  t.reconnect = 20ms;
  return t;
}

// The signaling task on a thread of its own, with a key store in a scratch directory and
// the events it sends kept as text.
class Harness {
 public:
  Harness() : store_(std::make_shared<FileKeyStore>(dir_ / "keys")) {
    auto k = store_->load_or_create();
    if (!k) std::abort();
    keys_.emplace(std::move(k.value()));
  }
  ~Harness() {
    io_->stop();
    if (thread_.joinable()) thread_.join();
    // As the tunnel's run time ends: the tasks go with their context, then the blocking
    // jobs they started (a signature, a hash) run out before the test may end; a job
    // still running as the process exits would meet OpenSSL's clean-up.
    io_.reset();
    pool_->shutdown(60s);
  }

  void start(const std::string& url, std::optional<std::string> password = std::nullopt,
             SignalingTimings timings = quick()) {
    auto [mtx, mrx] = kit::bounded_queue<Json>(std::numeric_limits<std::size_t>::max());
    auto [etx, erx] = kit::bounded_queue<SignalEvent>(std::numeric_limits<std::size_t>::max());
    to_relay_.emplace(std::move(mtx));
    std::optional<kit::SecretString> pw;
    if (password) pw.emplace(*password);
    SignalingContext ctx{url, keys_->device_id, "test-host", std::move(pw), store_, keys_->signing_key,
                         std::move(mrx), std::move(etx), pool_, timings};
    asio::co_spawn(*io_, signaling_loop(std::move(ctx)), [this](std::exception_ptr) {
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    asio::co_spawn(*io_, forward(std::move(erx)), asio::detached);
    thread_ = std::thread([this] { io_->run(); });
  }

  void to_relay(Json m) { to_relay_->try_push(std::move(m)); }

  // Waits until the events, joined, satisfy `pred`.
  bool wait_events(const std::function<bool(const std::vector<std::string>&)>& pred, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }
  bool wait_event(const std::string& e, std::size_t times = 1) {
    return wait_events([&](const auto& v) { return std::size_t(std::count(v.begin(), v.end(), e)) >= times; });
  }
  bool wait_ended(std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_ && drained_; });
  }
  bool ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  const DeviceKeys& keys() const { return *keys_; }
  const TempDir& dir() const { return dir_; }

 private:
  kit::awaitable<void> forward(kit::QueueReceiver<SignalEvent> rx) {
    while (auto e = co_await rx.async_pop()) {
      std::lock_guard lk(mu_);
      events_.push_back(describe(*e));
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);  // the task is gone and every event it sent is here
    drained_ = true;
    cv_.notify_all();
  }

  TempDir dir_;
  std::shared_ptr<FileKeyStore> store_;
  std::optional<DeviceKeys> keys_;
  std::shared_ptr<kit::BlockingPool> pool_ = std::make_shared<kit::BlockingPool>("test-blocking", 4);
  std::optional<kit::QueueSender<Json>> to_relay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool ended_ = false;
  bool drained_ = false;
  std::thread thread_;
  std::optional<asio::io_context> io_{std::in_place};  // reset first, with the frames of its coroutines
};

relay_double::Options script(std::vector<relay_double::HostStep> steps) {
  relay_double::Options o;
  o.script.host = std::move(steps);
  return o;
}

std::string url_of(const RelayDouble& r, const char* scheme = "ws", const char* host = "127.0.0.1") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(r.port()) + "/signal";
}

// The host's messages of one type, as JSON.
std::vector<Json> host_messages(const std::vector<Json>& records, const std::string& type) {
  std::vector<Json> out;
  for (auto& m : relay_double::select(records, "message", "host"))
    if (m.contains("json") && m["json"].value("type", "") == type) out.push_back(m["json"]);
  return out;
}

bool wait_host_messages(const RelayDouble& r, const std::string& type, std::size_t n = 1) {
  return r.wait_for([&](const std::vector<Json>& recs) { return host_messages(recs, type).size() >= n; });
}

bool wait_log(const std::string& message, std::size_t times = 1) {
  for (int i = 0; i < 6000; ++i) {
    if (count_logged(message) >= times) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool openssl_verifies(const TempDir& dir, const std::string& pubkey_b64, const std::string& message,
                      const std::string& sig_b64) {
  auto der = kit::base64::decode(pubkey_b64);
  auto sig = kit::base64::decode(sig_b64);
  if (!der || !sig) return false;
  write_file(dir / "pub.der", std::string(der->begin(), der->end()));
  write_file(dir / "sig.bin", std::string(sig->begin(), sig->end()));
  write_file(dir / "msg.bin", message);
  auto r = lk::test::runProgram("/usr/bin/openssl",
                                {"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", (dir / "pub.der").string(),
                                 "-rawin", "-in", (dir / "msg.bin").string(), "-sigfile", (dir / "sig.bin").string()});
  return r.status == 0;
}

}  // namespace

TEST(RelayMessages, HostReadsWhatItKnowsAndIgnoresTheRest) {
  struct Case {
    const char* text;
    const char* seen;  // "" for ignored
  };
  const Case cases[] = {
      {R"({"type":"challenge","nonce":"n"})", "challenge:n"},
      {R"({"type":"challenge"})", "challenge:"},
      {R"({"type":"challenge","nonce":5})", "challenge:"},
      {R"({"type":"auth-ok"})", "auth-ok:- [] 0"},
      {R"({"type":"auth-ok","device":"123456","iceServers":[{"urls":"stun:s"}],"registered":true})",
       R"(auth-ok:123456 [{"urls":"stun:s"}] 1)"},
      {R"({"type":"auth-ok","device":7,"iceServers":{},"registered":"yes"})", "auth-ok:- [] 0"},
      {R"({"type":"auth-failed"})", "auth-failed:未知原因"},
      {R"({"type":"auth-failed","error":"密码错误"})", "auth-failed:密码错误"},
      {R"({"type":"signal","data":{"sdp":{"type":"offer","sdp":"v=0"}}})", "offer:v=0"},
      {R"({"type":"signal","data":{"sdp":{"type":"answer","sdp":"v=0"},"candidate":{"candidate":"c"}}})", ""},
      {R"({"type":"signal","data":{"sdp":{"type":"offer"}}})", ""},
      {R"({"type":"signal","data":{"candidate":{"candidate":"cand","sdpMid":"1"}}})", "candidate:cand|1"},
      {R"({"type":"signal","data":{"candidate":{}}})", "candidate:|0"},
      {R"({"type":"signal","data":{"candidate":"c"}})", ""},
      {R"({"type":"signal","data":"x"})", ""},
      {R"({"type":"signal"})", ""},
      {R"({"type":"peer-left"})", "peer-left"},
      {R"({"type":"hello"})", ""},
      {R"({"type":1})", ""},
      {R"({"nonce":"n"})", ""},
      {R"(["challenge"])", ""},
      {"not json", ""},
      {R"({"type":"challenge","nonce":"a","nonce":"b"})", "challenge:b"},  // an outside server: last wins
  };
  for (const auto& c : cases) {
    auto m = read_relay_message(c.text);
    std::string seen;
    if (m) {
      seen = std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, relay::Challenge>) return "challenge:" + v.nonce;
            if constexpr (std::is_same_v<T, relay::AuthOk>)
              return "auth-ok:" + v.device.value_or("-") + " " + kit::json::dump(v.ice_servers) + " " +
                     std::to_string(v.registered);
            if constexpr (std::is_same_v<T, relay::AuthFailed>) return "auth-failed:" + v.error;
            if constexpr (std::is_same_v<T, relay::Offer>) return "offer:" + v.sdp;
            if constexpr (std::is_same_v<T, relay::Candidate>) return "candidate:" + v.candidate + "|" + v.mid;
            if constexpr (std::is_same_v<T, relay::PeerLeft>) return "peer-left";
          },
          *m);
    }
    EXPECT_EQ(seen, c.seen) << c.text;
  }
}

TEST(RelayAddress, ParsesWsUrlsAndKnowsLoopbackHosts) {
  auto u = parse_ws_url("wss://relay.example:8443/signal?role=host&device=123456");
  ASSERT_TRUE(u) << u.error();
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->host, "relay.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/signal?role=host&device=123456");
  auto v6 = parse_ws_url("ws://[::1]?role=host");
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 80);
  EXPECT_EQ(v6->target, "/?role=host");
  for (const char* bad : {"http://x/", "ws://", "ws://:80/", "ws://h:0/", "ws://h:65536/", "ws://u@h/", "ws://h/a b",
                          "ws://[::1/", "ws://h:8x/"})
    EXPECT_FALSE(parse_ws_url(bad)) << bad;

  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1", "a.localhost"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"relay.example", "10.0.0.1", "192.168.1.2", "::ffff:8.8.8.8", "localhost.example", "0.0.0.0"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(Signaling, AuthSignsTheNonceAndCodeAndRegistersTheScryptHash) {
  relay_double::HostStep step;
  step.auth_ok = Json{{"registered", true}, {"iceServers", Json::array({Json{{"urls", "stun:stun.test:3478"}}})}};
  step.after_auth = {
      Json{{"type", "signal"}, {"data", {{"sdp", {{"type", "answer"}, {"sdp", "ans"}}}, {"candidate", {{"candidate", "x"}}}}}},
      Json{{"type", "signal"}, {"data", {{"sdp", {{"type", "offer"}, {"sdp", "v=0 offer"}}}}}},
      Json{{"type", "signal"}, {"data", {{"candidate", {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}}}}},
      Json{{"type", "ready"}},
      Json{{"type", "peer-left"}},
  };
  RelayDouble relay(script({step}));
  Harness h;
  const std::string password = "pässwörd 1";
  h.start(url_of(relay), password);

  ASSERT_TRUE(h.wait_event("peer-left"));
  EXPECT_EQ(h.events(), (std::vector<std::string>{
                            "connected",
                            R"(auth-ok registered=1 [{"urls":"stun:stun.test:3478"}])",
                            "offer:v=0 offer",
                            "candidate:candidate:1 1 udp 1 127.0.0.1 9 typ host|0",
                            "peer-left",
                        }));
  auto opens = relay_double::select(relay.records(), "open", "host");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["device"], h.keys().device_id);

  auto auth = host_messages(relay.records(), "auth");
  ASSERT_EQ(auth.size(), 1u);
  const Json& a = auth[0];
  const Json& reg = a["register"];
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(reg.size(), 5u);
  EXPECT_EQ(reg["device_id"], h.keys().device_id);
  EXPECT_EQ(reg["name"], "test-host");
  EXPECT_EQ(reg["pubkey"], pubkey_b64(h.keys().signing_key.public_key()));
  std::string sig = a["sig"], salt = reg["pw_salt"], hash = reg["pw_hash"];
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_TRUE(std::regex_match(salt, std::regex("[0-9a-f]{32}"))) << salt;
  EXPECT_TRUE(openssl_verifies(h.dir(), reg["pubkey"], "nonce-1" + h.keys().device_id, sig));
  EXPECT_FALSE(openssl_verifies(h.dir(), reg["pubkey"], "nonce-1", sig));  // the code is covered too
  auto py = lk::test::runProgram(
      "/usr/bin/python3",
      {"-c",
       "import hashlib,sys; print(hashlib.scrypt(sys.argv[1].encode(), salt=sys.argv[2].encode(), n=16384, r=8, p=1, "
       "dklen=64).hex())",
       password, salt});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(hash + "\n", py.out);
  // The text as sent: compact, keys in byte order.
  auto texts = relay_double::select(relay.records(), "message", "host");
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(std::string(texts[0]["text"]).starts_with(R"({"register":{"device_id":")")) << texts[0]["text"];

  // Messages of the main loop go out as they are, in order.
  h.to_relay(Json{{"type", "signal"}, {"data", {{"sdp", {{"type", "answer"}, {"sdp", "v=0 answer"}}}}}});
  h.to_relay(Json{{"type", "signal"}, {"data", {{"candidate", {{"candidate", "c1"}, {"sdpMid", "0"}}}}}});
  ASSERT_TRUE(wait_host_messages(relay, "signal", 2));
  texts = relay_double::select(relay.records(), "message", "host");
  EXPECT_EQ(texts[texts.size() - 2]["text"], R"({"data":{"sdp":{"sdp":"v=0 answer","type":"answer"}},"type":"signal"})");
  EXPECT_EQ(texts.back()["text"], R"({"data":{"candidate":{"candidate":"c1","sdpMid":"0"}},"type":"signal"})");
}

TEST(Signaling, PongsKeepAQuietRelayAlive) {
  RelayDouble relay(script({relay_double::HostStep{}}));
  Harness h;
  SignalingTimings t = quick();
  t.silence = 1500ms;
  h.start(url_of(relay), std::nullopt, t);
  // After auth-ok the relay sends nothing but pongs, for several times the silence limit.
  ASSERT_TRUE(relay.wait_for([](const auto& r) { return relay_double::select(r, "ping").size() >= 60; }));
  EXPECT_EQ(relay_double::select(relay.records(), "open").size(), 1u);
  EXPECT_EQ(count_logged("3 秒后重连信令…"), 0u);
}

TEST(Signaling, WithoutPasswordAuthCarriesOnlyTheSignatureOverTheCode) {
  relay_double::HostStep step;
  step.challenge = Json{{"type", "challenge"}};  // no nonce: the code alone is signed
  step.auth_ok = Json{{"device", "000000"}};     // never a code the store makes
  RelayDouble relay(script({step}));
  Harness h;
  h.start(url_of(relay));
  ASSERT_TRUE(wait_host_messages(relay, "auth"));
  auto a = host_messages(relay.records(), "auth")[0];
  EXPECT_EQ(a.size(), 2u) << a;
  EXPECT_FALSE(a.contains("register"));
  EXPECT_TRUE(openssl_verifies(h.dir(), pubkey_b64(h.keys().signing_key.public_key()), h.keys().device_id, a["sig"]));
  // "auth-ok" naming another device stops the task for good.
  ASSERT_TRUE(h.wait_ended());
  std::string mismatch = "服务器设备码确认不匹配(服务器: 000000,本地: " + h.keys().device_id + ")";
  EXPECT_EQ(h.events(), (std::vector<std::string>{"connected", "failed:" + mismatch, "disconnected"}));
  EXPECT_EQ(count_logged("注册不可恢复,停止重连: " + mismatch), 1u);
}

TEST(Signaling, AuthOkWithTheLocalCodeAndAuthFailedKeepTheConnection) {
  relay_double::HostStep failed;
  failed.auth = "failed";
  failed.close_code = 4011;
  failed.close_after_ms = 300;
  Harness h;
  relay_double::HostStep ok;
  ok.auth_ok = Json{{"device", h.keys().device_id}};
  RelayDouble relay(script({failed, ok}));
  h.start(url_of(relay));
  ASSERT_TRUE(h.wait_events([](const auto& v) { return v.size() >= 5; }));
  auto ev = h.events();
  EXPECT_EQ(ev[0], "connected");
  EXPECT_EQ(ev[1], "failed:未知原因");
  EXPECT_EQ(ev[2], "disconnected");  // only when the relay closed
  EXPECT_EQ(ev[3], "connected");
  EXPECT_EQ(ev[4], "auth-ok registered=0 []");
}

TEST(Signaling, DeviceCodeTakenRotatesUntilTheLimit) {
  relay_double::HostStep taken;
  taken.close_code = 4014;
  taken.close_after_ms = 20;
  relay_double::HostStep other = taken;
  other.close_code = 4011;
  std::vector<relay_double::HostStep> steps(10, taken);
  steps.push_back(other);  // a connection that ends otherwise does not reset the count
  steps.push_back(taken);
  RelayDouble relay(script(steps));
  Harness h;
  std::string first = h.keys().device_id;
  h.start(url_of(relay));

  ASSERT_TRUE(h.wait_ended(120s));
  auto opens = relay_double::select(relay.records(), "open", "host");
  ASSERT_EQ(opens.size(), 66u);
  auto ev = h.events();
  std::vector<std::string> rotated;
  for (auto& e : ev)
    if (e.starts_with("rotated:")) rotated.push_back(e.substr(8));
  ASSERT_EQ(rotated.size(), 64u);
  // Each reconnect registers under the code just stored.
  EXPECT_EQ(opens[0]["device"], first);
  EXPECT_EQ(opens[1]["device"], rotated[0]);
  EXPECT_EQ(opens[65]["device"], rotated[63]);
  EXPECT_EQ(read_file(h.dir() / "keys" / "device.id"), rotated[63] + "\n");
  EXPECT_EQ(count_logged("设备码被占用,已换发 " + rotated[0] + ",重新注册"), 1u);
  EXPECT_EQ(count_logged("信令连接结束(code=Some(4014))"), 65u);
  EXPECT_EQ(count_logged("信令连接结束(code=Some(4011))"), 1u);
  EXPECT_EQ(count_logged("6 位设备码撞号超过 64 次,停止重连"), 1u);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2], "failed:设备码撞号超过 64 次，已停止");
  EXPECT_EQ(ev.back(), "disconnected");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "disconnected"), 66);
}

TEST(Signaling, RotationFailureKeepsTheOldCode) {
  relay_double::HostStep taken;
  taken.close_code = 4014;
  taken.close_after_ms = 20;
  relay_double::HostStep stay;
  RelayDouble relay(script({taken, stay}));
  Harness h;
  fs::remove_all(h.dir() / "keys");
  h.start(url_of(relay));
  ASSERT_TRUE(relay.wait_for([](const auto& r) { return relay_double::select(r, "open").size() >= 2; }));
  auto opens = relay_double::select(relay.records(), "open");
  EXPECT_EQ(opens[1]["device"], h.keys().device_id);
  EXPECT_TRUE(tunnel_test::any_logged_starting("ID 轮换失败: ", Level::error));
  for (auto& e : h.events()) EXPECT_FALSE(e.starts_with("rotated:")) << e;
}

TEST(Signaling, CloseAmidKeepAliveTicksKeepsItsCode) {
  // A ping every millisecond, so that ticks keep coming while the relay's close is being
  // answered: the close and its code still decide what follows, never a ping it cut short.
  relay_double::HostStep taken;
  taken.close_code = 4014;
  taken.close_after_ms = 30;
  std::vector<relay_double::HostStep> steps(30, taken);
  steps.push_back(relay_double::HostStep{});
  RelayDouble relay(script(steps));
  Harness h;
  SignalingTimings t = quick();
  t.keepalive = 1ms;
  h.start(url_of(relay), std::nullopt, t);
  auto rotations = [](const std::vector<std::string>& v) {
    return std::count_if(v.begin(), v.end(), [](const std::string& e) { return e.starts_with("rotated:"); });
  };
  // A close lost to a failed ping costs a step of the script without a rotation, and the
  // rotations then stop short of the 30 closes.
  ASSERT_TRUE(h.wait_events([&](const auto& v) { return rotations(v) >= 30; }));
  EXPECT_EQ(count_logged("信令连接结束(code=Some(4014))"), 30u);
  EXPECT_FALSE(tunnel_test::any_logged_starting("信令连接失败: ", Level::warn));
}

TEST(Signaling, CloseCodesDecideBetweenStopAndReconnect) {
  struct Case {
    std::optional<std::uint16_t> code;  // 0: a close frame without a code
    bool final;
    const char* shown;
  };
  const Case cases[] = {
      {4010, true, "Some(4010)"}, {4002, true, "Some(4002)"}, {4012, true, "Some(4012)"}, {4013, true, "Some(4013)"},
      {4011, false, "Some(4011)"}, {1000, false, "Some(1000)"}, {0, false, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    relay_double::HostStep step;
    step.close_code = c.code;
    step.close_after_ms = 50;
    relay_double::HostStep stay;
    RelayDouble relay(script({step, stay}));
    Harness h;
    SignalingTimings t = quick();
    auto before = count_logged(std::string("信令连接结束(code=") + c.shown + ")");
    h.start(url_of(relay), std::nullopt, t);
    if (c.final) {
      ASSERT_TRUE(h.wait_ended());
      auto ev = h.events();
      // The close comes 50 ms after the upgrade: on a busy machine before the answer to
      // "auth", otherwise after it.
      if (ev.size() == 4 && ev[1] == "auth-ok registered=0 []") ev.erase(ev.begin() + 1);
      EXPECT_EQ(ev, (std::vector<std::string>{
                        "connected",
                        std::string("failed:注册被服务器拒绝（") + c.shown + "），已停止；请更正后重新开始共享",
                        "disconnected",
                    }));
      EXPECT_EQ(count_logged(std::string("信令关闭(code=") + c.shown + "),注册不可恢复,停止重连"), 1u);
      EXPECT_EQ(relay_double::select(relay.records(), "open").size(), 1u);
    } else {
      ASSERT_TRUE(relay.wait_for([](const auto& r) { return relay_double::select(r, "open").size() >= 2; }));
      EXPECT_EQ(count_logged(std::string("信令连接结束(code=") + c.shown + ")"), before + 1);
      EXPECT_TRUE(wait_log("3 秒后重连信令…"));
      EXPECT_FALSE(h.ended());
      auto ev = h.events();
      EXPECT_EQ(std::count(ev.begin(), ev.end(), "disconnected"), 1);
    }
  }
}

TEST(Signaling, ReconnectWaitsThreeSeconds) {
  relay_double::HostStep step;
  step.close_code = 4011;
  step.close_after_ms = 10;
  relay_double::HostStep stay;
  RelayDouble relay(script({step, stay}));
  Harness h;
  SignalingTimings t = quick();
  t.reconnect = std::chrono::seconds(3);
  h.start(url_of(relay), std::nullopt, t);
  ASSERT_TRUE(h.wait_event("disconnected"));
  auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.wait_event("connected", 2));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 2900ms);
}

TEST(Signaling, SilentRelayIsDroppedByTheKeepAlive) {
  relay_double::HostStep silent;
  silent.silent = true;
  relay_double::HostStep stay;
  RelayDouble relay(script({silent, stay}));
  Harness h;
  SignalingTimings t = quick();
  t.silence = 400ms;
  h.start(url_of(relay), std::nullopt, t);
  ASSERT_TRUE(h.wait_event("connected", 2));
  EXPECT_EQ(count_logged("信令连接失败: 信令保活超时(75s 无下行),按断线处理"), 1u);
  auto ev = h.events();
  EXPECT_EQ(ev[0], "connected");
  EXPECT_EQ(ev[1], "disconnected");
}

TEST(Signaling, RelayThatNeverAnswersHitsTheConnectLimit) {
  // The kernel completes the TCP handshake for the backlog; nobody ever reads.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Harness h;
  SignalingTimings t = quick();
  t.connect_limit = 200ms;
  h.start("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::nullopt, t);
  ASSERT_TRUE(h.wait_event("disconnected", 2));
  EXPECT_EQ(count_logged("信令连接失败: 连接与握手超过 0.2 秒未完成"), 2u);
  for (auto& e : h.events()) EXPECT_EQ(e, "disconnected");
  ::close(fd);
}

TEST(Signaling, SendThatCannotFinishEndsTheConnection) {
  relay_double::HostStep silent;
  silent.silent = true;
  relay_double::HostStep stay;
  RelayDouble relay(script({silent, stay}));
  Harness h;
  SignalingTimings t = quick();
  t.keepalive = 60s;
  t.send_limit = 300ms;
  h.start(url_of(relay), std::nullopt, t);
  ASSERT_TRUE(h.wait_event("connected"));
  // Far more than the socket buffers hold while nobody reads.
  h.to_relay(Json{{"type", "signal"}, {"data", std::string(64u << 20, 'x')}});
  ASSERT_TRUE(h.wait_event("connected", 2));
  EXPECT_EQ(count_logged("信令连接失败: 信令发送超时(10s),按断线处理"), 1u);
}

TEST(Signaling, WssVerifiesTheCertificateAgainstTheHostName) {
  struct Case {
    const char* san;
    bool connects;
  };
  const Case cases[] = {{"DNS:localhost", true}, {"DNS:other.example", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.san);
    TempDir certs;
    auto gen = lk::test::runProgram(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
         "/CN=relay-double", "-addext", std::string("subjectAltName=") + c.san, "-keyout", (certs / "key.pem").string(),
         "-out", (certs / "cert.pem").string()});
    ASSERT_EQ(gen.status, 0) << gen.err;
    // The client trusts what OpenSSL's default paths name.
    ::setenv("SSL_CERT_FILE", (certs / "cert.pem").c_str(), 1);
    relay_double::Options o;
    o.cert_file = (certs / "cert.pem").string();
    o.key_file = (certs / "key.pem").string();
    RelayDouble relay(std::move(o));
    Harness h;
    auto before = tunnel_test::logged().size();
    h.start(url_of(relay, "wss", "localhost"));
    if (c.connects) {
      ASSERT_TRUE(h.wait_event("auth-ok registered=0 []"));
      EXPECT_EQ(relay_double::select(relay.records(), "open", "host").size(), 1u);
    } else {
      ASSERT_TRUE(h.wait_event("disconnected", 2));  // and it keeps trying
      EXPECT_TRUE(relay_double::select(relay.records(), "open").empty());
      auto all = tunnel_test::logged();
      int failures = 0;
      for (std::size_t i = before; i < all.size(); ++i)
        if (all[i].level == Level::warn && all[i].message.starts_with("信令连接失败: ")) ++failures;
      EXPECT_GE(failures, 2);
    }
    ::unsetenv("SSL_CERT_FILE");
  }
}
