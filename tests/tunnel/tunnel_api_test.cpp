// The tunnel as its callers see it: the start record and the report through the sink, the
// thread's end (by stop and by itself), the tunnel's own C interface, and the core's
// lk_start with a tunnel section, all against the signaling relay double.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "api.hpp"
#include "kit/json.hpp"
#include "larkspire.h"
#include "larkspire_tunnel.h"
#include "log_capture.hpp"
#include "relay_double.hpp"
#include "webrtc/library.hpp"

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
    std::string t = (fs::temp_directory_path() / "lk-tunnel-api-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// HOME for one test: the file key store lives under it.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// What the code under test writes to standard error while `f` runs.
template <class F>
std::string capture_stderr(F&& f) {
  TempDir d;
  fs::path file = d.path() / "stderr";
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return read_file(file);
}

// Reports as they reach the sink.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TunnelStatus> got;

  TunnelStatusSink sink() {
    return std::make_shared<std::function<void(TunnelStatus)>>([this](TunnelStatus s) {
      std::lock_guard lk(mu);
      got.push_back(std::move(s));
      cv.notify_all();
    });
  }
  std::optional<TunnelStatus> wait_for(const std::function<bool(const TunnelStatus&)>& pred,
                                       std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu);
    std::optional<TunnelStatus> found;
    cv.wait_for(lk, limit, [&] {
      for (auto& s : got)
        if (pred(s)) found = s;
      return found.has_value();
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

bool wait_logged(const std::string& message, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (count_logged(message) > 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string relay_url(const RelayDouble& r) { return "ws://127.0.0.1:" + std::to_string(r.port()); }

// The "auth" messages the relay received, as JSON.
std::vector<Json> auth_messages(const std::vector<Json>& records) {
  std::vector<Json> out;
  for (auto& r : relay_double::select(records, "message", "host"))
    if (r.contains("json") && r["json"].value("type", "") == "auth") out.push_back(r["json"]);
  return out;
}

bool saw_registered_name(const RelayDouble& relay, const std::string& name) {
  return relay.wait_for([&](const std::vector<Json>& recs) {
    for (auto& a : auth_messages(recs))
      if (a.contains("register") && a["register"].value("name", "") == name) return true;
    return false;
  });
}

TEST(Tunnel, ReportsAuthenticationThroughTheSinkAndStops) {
  TempDir dir;
  auto store = std::make_shared<FileKeyStore>(dir.path() / "keys");
  RelayDouble relay({});
  Reports reports;
  TunnelConfig c;
  c.relay_url = relay_url(relay);
  c.device_name = "test-host";
  c.key_store = store;
  c.status_sink = reports.sink();
  c.local_port = 9;
  auto handle = start(std::move(c));

  auto ok = reports.wait_for([](const TunnelStatus& s) { return s.authenticated; });
  ASSERT_TRUE(ok);
  auto keys = store->load_or_create();
  ASSERT_TRUE(keys);
  EXPECT_EQ(ok->device_id, keys->device_id);
  EXPECT_TRUE(ok->relay_connected);
  EXPECT_FALSE(ok->visitor_connected);
  EXPECT_FALSE(ok->last_error);
  EXPECT_FALSE(ok->candidate_pair);  // no visitor yet
  EXPECT_EQ(ok->buffered_amount, 0u);
  Json j = to_json(*ok);
  EXPECT_EQ(kit::json::dump(j),
            R"({"authenticated":true,"buffered_amount":0,"candidate_pair":null,"device_id":")" + keys->device_id +
                R"(","last_error":null,"out_bytes_5s":0,"relay_connected":true,"visitor_connected":false})");

  handle.stop();
  EXPECT_EQ(count_logged("隧道停止"), 1u);
  EXPECT_EQ(count_logged("隧道主循环意外退出"), 0u);
  // Its run time is gone: nothing reports after the stop.
  std::size_t n = reports.count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reports.count(), n);
}

TEST(Tunnel, RefusedAuthenticationIsReportedNotRaised) {
  TempDir dir;
  relay_double::HostStep refuse;
  refuse.auth = "failed";
  refuse.auth_error = "签名无效";
  relay_double::Options o;
  o.script.host = {refuse};
  RelayDouble relay(std::move(o));
  Reports reports;
  TunnelConfig c;
  c.relay_url = relay_url(relay);
  c.key_store = std::make_shared<FileKeyStore>(dir.path() / "keys");
  c.status_sink = reports.sink();
  auto handle = start(std::move(c));
  auto failed = reports.wait_for([](const TunnelStatus& s) { return s.last_error.has_value(); });
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->authenticated);
  EXPECT_NE(failed->last_error->find("签名无效"), std::string::npos) << *failed->last_error;
}

// A key store that cannot be made (HOME is a file) ends the loop by itself: the error,
// then the warning, no report ever, and a later stop only joins.
TEST(Tunnel, IdentityFailureEndsTheLoopWithoutAReport) {
  TempDir dir;
  fs::path home = dir.path() / "home-file";
  std::ofstream(home) << "x";
  ScopedHome scoped(home);
  RelayDouble relay({});
  Reports reports;
  TunnelConfig c;
  c.relay_url = relay_url(relay);
  c.status_sink = reports.sink();
  auto handle = start(std::move(c));
  ASSERT_TRUE(wait_logged("隧道主循环意外退出"));
  EXPECT_TRUE(tunnel_test::any_logged_starting("加载设备身份失败: ", Level::error));
  handle.stop();
  EXPECT_EQ(reports.count(), 0u);
  EXPECT_EQ(count_logged("隧道停止"), 0u);
  EXPECT_TRUE(relay.records().empty());  // no signaling without an identity
}

// Stopped at once, and two tunnels side by side: each holds the WebRTC library for its
// run time, so the library's process-wide clean-up waits for the last one.
TEST(Tunnel, StopsRightAfterStartAndSharesTheLibrary) {
  TempDir dir;
  RelayDouble relay({});
  auto make = [&](const char* keys) {
    TunnelConfig c;
    c.relay_url = relay_url(relay);
    c.key_store = std::make_shared<FileKeyStore>(dir.path() / keys);
    return start(std::move(c));
  };
  make("a").stop();
  EXPECT_EQ(count_logged("隧道停止"), 1u);

  auto a = make("a");
  auto b = make("b");
  ASSERT_TRUE(relay.wait_for([](auto& recs) { return relay_double::select(recs, "open", "host").size() >= 2; }));
  a.stop();
  EXPECT_GE(larkspire::webrtc::LibraryUse::count(), 1u);
  b.stop();
  EXPECT_EQ(larkspire::webrtc::LibraryUse::count(), 0u);
  EXPECT_EQ(count_logged("隧道停止"), 3u);
}

TEST(TunnelCInterface, RefusesBadConfigurationsWithOneLine) {
  const char* cases[] = {
      R"({"relay_url":"ws://127.0.0.1:1"})",
      R"({"relay_url":"ws://127.0.0.1:1","local_port":70000})",
      R"({"relay_url":"ws://127.0.0.1:1","local_port":-1})",
      R"({"relay_url":"ws://127.0.0.1:1","local_port":"80"})",
      R"({"relay_url":"ws://127.0.0.1:1","local_port":80.5})",
      R"({"local_port":80})",
      R"({"relay_url":5,"local_port":80})",
      R"({"relay_url":"ws://127.0.0.1:1","local_port":80,"local_port":81})",
      R"({"relay_url":"ws://127.0.0.1:1","local_port":80,"access_password":7})",
      R"({"relay_url":"ws://127.0.0.1:1","local_port":80,"device_name":[]})",
      R"(["relay_url"])",
      "not json",
  };
  for (const char* c : cases) {
    lk_tunnel* t = reinterpret_cast<lk_tunnel*>(1);
    std::string err = capture_stderr([&] { t = lk_tunnel_start(c); });
    EXPECT_EQ(t, nullptr) << c;
    EXPECT_TRUE(err.starts_with("[larkspire-tunnel] 配置解析失败: ")) << c << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c << ": " << err;
  }
  // Not UTF-8: refused without a word.
  std::string err = capture_stderr([] { EXPECT_EQ(lk_tunnel_start("{\"relay_url\":\"\xff\",\"local_port\":1}"), nullptr); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(lk_tunnel_start(nullptr), nullptr);
  lk_tunnel_stop(nullptr);
  EXPECT_EQ(lk_tunnel_heartbeat(), 0);
}

// Only the two required keys plus ignored ones, HOSTNAME unset: the device registers as
// "unknown-device". The status text stays fixed while the tunnel runs.
TEST(TunnelCInterface, StartsWithDefaultsAndStops) {
  TempDir dir;
  ScopedHome home(dir.path());
  std::optional<std::string> hostname;
  if (const char* h = std::getenv("HOSTNAME")) hostname = h;
  ::unsetenv("HOSTNAME");
  RelayDouble relay({});
  std::string config = R"({"relay_url":")" + relay_url(relay) +
                       R"(","local_port":8,"access_password":"secret123","log_level":"debug","colour":"blue"})";
  lk_tunnel* t = lk_tunnel_start(config.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(saw_registered_name(relay, "unknown-device"));
  char* s = lk_tunnel_status();
  EXPECT_STREQ(s, R"({"relay_connected":false,"authenticated":false,"visitor_connected":false})");
  lk_tunnel_free_string(s);
  lk_tunnel_free_string(nullptr);
  lk_tunnel_stop(t);
  EXPECT_EQ(count_logged("隧道停止"), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / ".datachannel" / "device.id"));
  if (hostname) ::setenv("HOSTNAME", hostname->c_str(), 1);
}

uint8_t* refuse_all(const uint8_t*, size_t, size_t* len) {
  static const char kErr[] = R"({"error":"no desktop"})";
  if (!len) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(sizeof kErr - 1));
  std::memcpy(p, kErr, sizeof kErr - 1);
  *len = sizeof kErr - 1;
  return p;
}
void release(uint8_t* p, size_t) { std::free(p); }

std::string take(char* s) {
  std::string out = s ? s : "";
  lk_string_free(s);
  return out;
}

// The core's lk_start with a tunnel section: the device registers as "larkspire-mac", the
// host status carries the tunnel's report, lk_stop ends the tunnel.
TEST(CoreTunnel, LkStartRunsTheTunnelAndStatusCarriesIt) {
  TempDir dir;
  ScopedHome home(dir.path());
  RelayDouble relay({});
  std::string config = R"({"port":0,"lan":false,"password":"secret123","fps":30,"tunnel":{"relay_url":")" +
                       relay_url(relay) + R"(","ignored":1}})";
  ASSERT_EQ(take(lk_start(config.c_str(), refuse_all, release)), "");
  EXPECT_TRUE(saw_registered_name(relay, "larkspire-mac"));

  Json tunnel;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    Json st = kit::json::parse(take(lk_status()));
    if (st.contains("tunnel") && st["tunnel"].value("authenticated", false)) {
      tunnel = st["tunnel"];
      EXPECT_TRUE(st.value("running", false));
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(tunnel.is_object());
  std::string id = read_file(dir.path() / ".datachannel" / "device.id");
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  EXPECT_EQ(tunnel.value("device_id", ""), id);

  lk_stop();
  EXPECT_EQ(count_logged("隧道停止"), 1u);
  EXPECT_EQ(take(lk_status()), R"({"connected":false,"running":false})");
}

// Every tunnel visitor reaches the server from 127.0.0.1, which the development switch
// trusts without a password.
TEST(CoreTunnel, RefusedWithTheDevelopmentSwitchThatTrustsLoopback) {
  ::setenv("LARKSPIRE_DEV_NO_AUTH", "1", 1);
  std::string err = take(lk_start(
      R"({"port":0,"lan":false,"password":"secret123","fps":30,"tunnel":{"relay_url":"ws://127.0.0.1:1"}})",
      refuse_all, release));
  ::unsetenv("LARKSPIRE_DEV_NO_AUTH");
  EXPECT_EQ(err, "开发免认证模式不能启用 P2P 隧道");
  EXPECT_EQ(take(lk_status()), R"({"connected":false,"running":false})");
}

}  // namespace
