// The C interface: the start refusals, the slots across start and stop, the stop of a
// server with idle connections, and the log file. Each case runs in its own process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core_client.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "larkspire.h"

using namespace lk::test;

namespace {

uint8_t* refuse_all(const uint8_t*, size_t, size_t* out) {
  if (!out) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(1));
  *out = 0;
  return p;
}
void release(uint8_t* p, size_t) { std::free(p); }

// lk_start's answer as a string ("" for success).
std::string start(const char* config, lk_desktop_request_fn req = refuse_all, lk_desktop_free_fn rel = release) {
  char* err = lk_start(config, req, rel);
  if (!err) return "";
  std::string s(err);
  lk_string_free(err);
  return s;
}

const std::string kIdle = R"({"connected":false,"running":false})";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(CInterface, RefusedStartsLeaveNothingRunning) {
  const std::string frp_text = "FRP 需要密码认证，内部端口为 8787，不能同时启用局域网或 P2P";
  struct Case {
    const char* config;
    std::string text;
  } cases[] = {
      {"not json", "配置无效"},
      {"[1]", "配置无效"},
      {R"({"port":0,"lan":false,"password":"secret123","fps":30,"extra":1})", "配置无效"},
      {R"({"port":0,"lan":false,"password":"secret123"})", "配置无效"},
      {R"({"port":1.0,"lan":false,"password":"secret123","fps":30})", "配置无效"},
      {R"({"port":65536,"lan":false,"password":"secret123","fps":30})", "配置无效"},
      {R"({"port":0,"lan":false,"password":"secret123","fps":256})", "配置无效"},
      {R"({"port":0,"lan":false,"password":"secret123","fps":30,"tunnel":{}})", "配置无效"},
      {R"({"port":0,"lan":false,"password":"secret123","fps":30,"frp":{"a":1}})", "FRP 配置无效"},
      {R"({"port":0,"lan":false,"password":"secret123","fps":30,"frp":null})", "FRP 配置无效"},
      {R"({"port":0,"lan":false,"password":"secret123","fps":30,"frp":[]})", "FRP 配置无效"},
      {R"({"port":8080,"lan":false,"password":"secret123","fps":30,"frp":{}})", frp_text},
      {R"({"port":8787,"lan":true,"password":"secret123","fps":30,"frp":{}})", frp_text},
      {R"({"port":8787,"lan":false,"password":"short","fps":30,"frp":{}})", frp_text},
      {R"({"port":8787,"lan":false,"password":"secret123","fps":0,"frp":{}})", frp_text},
      {R"({"port":8787,"lan":false,"password":"secret123","fps":30,"frp":{},"tunnel":{"relay_url":"wss://x"}})",
       frp_text},
      {R"({"port":0,"lan":false,"password":"short","fps":30})", "访问密码至少 6 位，最多 256 字节，且不能含空字符"},
      {R"({"port":0,"lan":false,"password":"secret\u0000123","fps":30})",
       "访问密码至少 6 位，最多 256 字节，且不能含空字符"},
  };
  EXPECT_EQ(start(nullptr), "缺少配置");
  for (auto& c : cases) {
    EXPECT_EQ(start(c.config), c.text) << c.config;
    EXPECT_EQ(status(), kIdle) << c.config;
  }
  EXPECT_EQ(start(R"({"port":0,"lan":false,"password":"secret123","fps":30})", nullptr, release), "缺少桌面回调");
  // Nesting beyond what any configuration needs is refused like other bad JSON, not by
  // overflowing the stack while the value is copied.
  std::string deep = R"({"port":0,"lan":false,"password":"secret123","fps":30,"tunnel":{"relay_url":"wss://r","x":)";
  deep += std::string(200'000, '[') + std::string(200'000, ']') + "}}";
  EXPECT_EQ(start(deep.c_str()), "配置无效");
  EXPECT_EQ(status(), kIdle);
  EXPECT_EQ(lk_frp_supported(), 1);
}

// Start and stop back to back: the stop wakes every listener's waits at once on the
// server's two threads, which must not tear down a wait while the other thread completes
// it. A sanitizer build reports such a race on most runs; a plain build crashes now and
// then. LK_STOP_CYCLES sets the count (bench/stop_loop.sh runs 1,000).
TEST(CInterface, StartStopCyclesEndCleanly) {
  int cycles = 100;
  if (const char* n = std::getenv("LK_STOP_CYCLES")) cycles = std::atoi(n);
  for (int i = 0; i < cycles; ++i) {
    start_local();
    lk_stop();
    ASSERT_EQ(status(), kIdle) << "cycle " << i;
  }
}

TEST(CInterface, FrameRateOutOfRangeFreesThePortAtOnce) {
  for (int fps : {0, 61}) {
    auto port = free_port();
    kit::json::Json cfg = {{"port", port}, {"lan", false}, {"password", "secret123"}, {"fps", fps}};
    EXPECT_EQ(start(kit::json::dump(cfg).c_str()), "画面速度需要在 1–60 FPS 之间");
    EXPECT_TRUE(port_free(port));
    EXPECT_EQ(status(), kIdle);
  }
}

TEST(CInterface, SecondStartIsRefusedAndRestartReusesThePort) {
  auto port = start_local();
  EXPECT_EQ(start(R"({"port":0,"lan":false,"password":"secret123","fps":30})"), "服务已经启动");
  EXPECT_EQ(start(R"({"port":8787,"lan":false,"password":"secret123","fps":30,"frp":{}})"), "服务已经启动");
  lk_stop();
  lk_stop();  // nothing left: harmless
  EXPECT_EQ(status(), kIdle);
  kit::json::Json cfg = {{"port", port}, {"lan", false}, {"password", "secret123"}, {"fps", 30}};
  EXPECT_EQ(start(kit::json::dump(cfg).c_str()), "");
  auto st = kit::json::parse(status());
  EXPECT_EQ(st["port"], port);
  EXPECT_EQ(st["running"], true);
  lk_stop();
}

TEST(CInterface, StopEndsIdleConnectionsInTime) {
  auto port = start_local();
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  int keep_alive = connect();
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(keep_alive, req.data(), req.size(), 0);
  char buf[4096];
  std::string answer;  // the whole answer (head and the page); the connection then stays open
  auto complete = [&] {
    auto end = answer.find("\r\n\r\n");
    auto len = answer.find("Content-Length: ");
    if (end == std::string::npos || len == std::string::npos) return false;
    return answer.size() >= end + 4 + std::stoul(answer.substr(len + 16));
  };
  while (!complete()) {
    ssize_t n = ::recv(keep_alive, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<std::size_t>(n));
  }
  int silent = connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  lk_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));  // not the 10 s of a request's limit
  for (int fd : {keep_alive, silent}) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);  // end of stream (or reset), not a time-out hang
    ::close(fd);
  }
}

TEST(LogFile, EmptySettingMeansNoFileForTheWholeProcess) {
  char dir[] = "/tmp/lk-logtest-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/later.log";
  setenv("LK_TUNNEL_LOG", "", 1);
  start_local();
  lk_stop();
  setenv("LK_TUNNEL_LOG", path.c_str(), 1);
  start_local();
  LK_LOG_ERROR("larkspire_core::test", "never written");
  lk_stop();
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_FALSE(kit::log::installed());
}

TEST(LogFile, ExplicitPathIsCreatedPrivateAndTakesRecords) {
  char dir[] = "/tmp/lk-logtest-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/host.log";
  setenv("LK_TUNNEL_LOG", path.c_str(), 1);
  unsetenv("LK_TUNNEL_LOG_LEVEL");
  start_local();
  LK_LOG_ERROR("larkspire_core::test", "accept error: {}", "boom");
  LK_LOG_DEBUG("larkspire_core::test", "below the default level");
  lk_stop();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(path);
  EXPECT_NE(text.find("Z ERROR larkspire_core::test] accept error: boom\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the default"), std::string::npos);
  EXPECT_EQ(text.front(), '[');
}

TEST(LogFile, PlantedLinkIsNotFollowed) {
  char dir[] = "/tmp/lk-logtest-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string target = std::string(dir) + "/victim";
  std::string link = std::string(dir) + "/host.log";
  { std::ofstream(target) << ""; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  setenv("LK_TUNNEL_LOG", link.c_str(), 1);
  start_local();
  LK_LOG_ERROR("larkspire_core::test", "must not reach the victim");
  lk_stop();
  EXPECT_EQ(read_file(target), "");
  EXPECT_FALSE(kit::log::installed());
}
