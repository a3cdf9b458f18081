// Internet mode on the web server's side: the relay settings from the environment, the
// probe tokens, and the in-memory server that the factory starts, driven over relayed
// streams as the relay delivers them (every request from 127.0.0.1:8787).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "bridge.hpp"
#include "frp_adapter.hpp"
#include "frp_health.hpp"
#include "frp_settings.hpp"
#include "kit/bounded_queue.hpp"
#include "memory_stream.hpp"
#include "relayed.hpp"

using namespace lk;
using frptest::body_of;
using frptest::relay;
namespace asio = boost::asio;

namespace {

const std::string kLower(64, 'a');
const std::string kOther = std::string(63, '0') + "F";

void set_env(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

struct EnvCase {
  const char* what;
  const char* home;
  const char* xdg;
  const char* identity;
  const char* legacy;
  const char* url;
  std::string want_identity;
  std::string want_legacy;
  std::string want_url;  // empty: the build's address
};

}  // namespace

TEST(FrpSettings, ReadsEachVariableOrItsDefault) {
  const EnvCase cases[] = {
      {"defaults", "/home/a", nullptr, nullptr, nullptr, nullptr, "/home/a/.local/share/Quorvel/frp-identity",
       "/home/a/.datachannel", ""},
      {"XDG_DATA_HOME", "/home/a", "/data", nullptr, nullptr, nullptr, "/data/Quorvel/frp-identity",
       "/home/a/.datachannel", ""},
      {"relative XDG_DATA_HOME is ignored", "/home/a", "data", nullptr, nullptr, nullptr,
       "/home/a/.local/share/Quorvel/frp-identity", "/home/a/.datachannel", ""},
      {"set variables, empty ones too", "/home/a", "/data", "/ids", "", "https://127.0.0.1:1/p2p/frp/v1/", "/ids", "",
       "https://127.0.0.1:1/p2p/frp/v1/"},
      {"a text variable that is not UTF-8 counts as unset", "/home/a", nullptr, "/i\xff", nullptr, "https://\xff/",
       "/i\xff", "/home/a/.datachannel", ""},
  };
  for (const auto& c : cases) {
    set_env("HOME", c.home);
    set_env("XDG_DATA_HOME", c.xdg);
    set_env("QUORVEL_FRP_IDENTITY_DIR", c.identity);
    set_env("QUORVEL_FRP_LEGACY_DIR", c.legacy);
    set_env("QUORVEL_FRP_CONTROL_URL", c.url);
    set_env("QUORVEL_FRP_CONTROL_CA_PEM", "PEM");
    auto s = frp_settings();
    ASSERT_TRUE(s) << c.what << ": " << s.error();
    EXPECT_EQ(s->identity_dir, c.want_identity) << c.what;
    EXPECT_EQ(s->legacy_dir, c.want_legacy) << c.what;
    EXPECT_EQ(s->control_url, c.want_url.empty() ? builtin_control_url() : c.want_url) << c.what;
    EXPECT_EQ(s->control_ca_pem, "PEM") << c.what;
  }
  EXPECT_EQ(std::string_view(builtin_control_url()).substr(0, 8), "https://");
  EXPECT_TRUE(std::string_view(builtin_control_url()).ends_with("/p2p/frp/v1/"));
}

TEST(FrpSettings, NeedsAnAbsoluteHome) {
  set_env("QUORVEL_FRP_IDENTITY_DIR", "/ids");
  for (const char* home : {static_cast<const char*>(nullptr), "", "home/a"}) {
    set_env("HOME", home);
    auto s = frp_settings();
    ASSERT_FALSE(s) << (home ? home : "(unset)");
    EXPECT_EQ(s.error(), "无法定位用户身份目录");
  }
}

TEST(FrpHealthProbe, TokensAreTwoDifferent64DigitHexTexts) {
  struct {
    std::string challenge, proof;
    bool ok;
  } cases[] = {
      {kLower, kOther, true},
      {std::string(64, 'A'), kLower, true},  // equal but for case: different texts
      {kLower, kLower, false},
      {std::string(63, 'a'), kOther, false},
      {kLower, std::string(65, '1'), false},
      {std::string(63, 'a') + "g", kOther, false},
      {"", kOther, false},
  };
  for (auto& c : cases) {
    auto p = FrpHealthProbe::from_tokens(c.challenge, c.proof);
    EXPECT_EQ(bool(p), c.ok) << c.challenge << " / " << c.proof;
    if (!p) {
      EXPECT_EQ(p.error(), "FRP 入口验证参数无效");
    }
  }
  auto p = FrpHealthProbe::from_tokens(kLower, kOther);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->matches(kLower));
  EXPECT_FALSE(p->matches(std::string(64, 'A')));  // exact bytes, not the hex value
  EXPECT_FALSE(p->matches(kLower.substr(1)));
  EXPECT_FALSE(p->matches(kLower + "a"));
  EXPECT_FALSE(p->matches(""));
  EXPECT_EQ(p->proof().view(), kOther);
}

namespace {

std::string get_health(kit::QueueSender<MemoryStream>& tx, const std::string& header) {
  return relay(tx, "GET /api/frp-health HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n" + header + "Connection: close\r\n\r\n");
}

}  // namespace

TEST(FrpAdapter, TheServerAnswersTheProbeAndRefusesLikeAMissingRoute) {
  auto desktop = frptest::null_desktop();
  frp_adapter::Factory factory(kit::SecretString(std::string("secret123")), desktop, 30);
  auto [tx, rx] = kit::bounded_queue<MemoryStream>(16);
  auto made = factory.start(std::move(rx), kit::SecretString(kLower), kit::SecretString(kOther));
  ASSERT_TRUE(made) << made.error();
  auto& server = *made.value();
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(server.connected());

  auto ok = get_health(tx, "X-Quorvel-Probe: " + kLower + "\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  EXPECT_EQ(kit::json::Json::parse(body_of(ok)), kit::json::Json({{"proof", kOther}}));

  auto missing_route = relay(tx, "GET /api/nothing-here HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(missing_route.rfind("HTTP/1.1 404", 0), 0u) << missing_route;
  for (std::string header : {std::string(), "X-Quorvel-Probe: " + std::string(64, 'A') + "\r\n",
                             "X-Quorvel-Probe: " + kOther + "\r\n",
                             // the first header decides
                             "X-Quorvel-Probe: x\r\nX-Quorvel-Probe: " + kLower + "\r\n"}) {
    auto refused = get_health(tx, header);
    EXPECT_EQ(refused.rfind("HTTP/1.1 404", 0), 0u) << header << refused;
    EXPECT_EQ(body_of(refused), body_of(missing_route)) << header;
    EXPECT_EQ(kit::json::Json::parse(body_of(refused)), kit::json::Json({{"error", "未找到"}}));
  }

  // The shutdown signal returns at once; the server then ends by itself.
  server.stop_signal()();
  for (int i = 0; i < 2000 && server.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(server.running());
  server.stop();
  server.stop_signal()();  // harmless once the server has ended
}

TEST(FrpAdapter, FactoryRefusesBadTokensAndSettings) {
  auto desktop = frptest::null_desktop();
  frp_adapter::Factory factory(kit::SecretString(std::string("secret123")), desktop, 30);
  auto [tx, rx] = kit::bounded_queue<MemoryStream>(16);
  auto same = factory.start(std::move(rx), kit::SecretString(kLower), kit::SecretString(kLower));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "FRP 入口验证参数无效");

  frp_adapter::Factory slow(kit::SecretString(std::string("secret123")), desktop, 0);
  auto [tx2, rx2] = kit::bounded_queue<MemoryStream>(16);
  auto bad_fps = slow.start(std::move(rx2), kit::SecretString(kLower), kit::SecretString(kOther));
  ASSERT_FALSE(bad_fps);
  EXPECT_EQ(bad_fps.error(), "画面速度需要在 1–60 FPS 之间");
}

TEST(FrpHealth, ALocalServerHasNoProbe) {
  auto [shutdown_tx, shutdown_rx] = kit::watch_channel<bool>(false);
  auto [takeover_tx, takeover_rx] = kit::watch_channel<std::uint64_t>(0);
  auto st = std::make_shared<AppState>(shutdown_tx, takeover_tx);
  Request req;
  req.method = "GET";
  req.path = "/api/frp-health";
  req.headers = {{"x-quorvel-probe", kLower}};
  asio::io_context io;
  HttpAnswer answer;
  asio::co_spawn(io, frp_health(st, req), [&](std::exception_ptr, HttpAnswer a) { answer = std::move(a); });
  io.run();
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"error":"未找到"})");
}
