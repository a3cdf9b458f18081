// The login routes through the real server: admission limits seen through a route that
// reads a body, the body limit, and a session carried by Bearer and by cookie.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "core_client.hpp"
#include "larkspire.h"

using namespace lk::test;
using namespace std::chrono_literals;

namespace {

std::string post_login(std::uint16_t port, const std::string& body, const std::string& extra = "") {
  return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string token_of(const std::string& answer) {
  std::smatch m;
  std::regex re("\"sessionToken\":\"([0-9a-f]{64})\"");
  return std::regex_search(answer, m, re) ? m[1].str() : "";
}

std::string read_some(int fd, int timeout_ms) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    timeout_ms = 200;  // the rest of this answer follows at once
  }
  return out;
}

}  // namespace

TEST(LoginHttp, SessionByBearerAndCookieThenLogout) {
  auto port = start_local();
  auto answer = round_trip(port, post_login(port, R"({"password":"secret123"})"));
  ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  auto token = token_of(answer);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(answer.find("set-cookie: larkspire_session=" + token +
                        "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800"),
            std::string::npos);
  auto get = [&](const std::string& header) {
    return round_trip(port, "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n" + header + "\r\n\r\n");
  };
  EXPECT_NE(get("Authorization: Bearer " + token).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(get("Cookie: larkspire_session=" + token).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(get("Authorization: bearer " + token).find("HTTP/1.1 401"), std::string::npos);
  auto out = round_trip(port, "POST /api/logout HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\nContent-Length: 0\r\nAuthorization: Bearer " + token +
                                "\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
  auto after = get("Authorization: Bearer " + token);
  EXPECT_NE(after.find("HTTP/1.1 401"), std::string::npos);
  EXPECT_NE(after.find("请先登录"), std::string::npos);
  lk_stop();
}

TEST(LoginHttp, BodyOverTheLimitIs413AndExpectContinueIsAnswered) {
  auto port = start_local();
  auto big = round_trip(port, post_login(port, std::string(9000, 'x')));
  EXPECT_NE(big.find("HTTP/1.1 413"), std::string::npos) << big;
  auto cont = round_trip(port, post_login(port, R"({"password":"secret123"})", "Expect: 100-continue\r\n"));
  EXPECT_EQ(cont.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << cont;
  EXPECT_NE(cont.find("HTTP/1.1 200"), std::string::npos);
  lk_stop();
}

// 64 requests that never send their body, 16 from each of four addresses, hold every
// request permit: the next request is refused at once, and each of the 64 times out after 10 s.
TEST(LoginHttp, StalledBodiesHoldThePermitsThenTimeOut) {
  auto port = start_local();
  std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n";
  std::vector<int> stalled;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_from(("127.0.0." + std::to_string(2 + i / 16)).c_str(), port);
    ASSERT_GE(fd, 0);
    ::send(fd, head.data(), head.size(), 0);
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // every one of them has reached the login handler
  auto t0 = std::chrono::steady_clock::now();
  auto refused = round_trip(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // at once, not after a permit's 10 s
  EXPECT_NE(refused.find("HTTP/1.1 503"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"({"error":"请求过多"})"), std::string::npos);
  EXPECT_NE(refused.find("content-security-policy:"), std::string::npos);
  int timed_out = 0;
  for (int fd : stalled) {
    auto a = read_some(fd, 12000);
    if (a.find("HTTP/1.1 408") != std::string::npos && a.find(R"({"error":"请求超时"})") != std::string::npos &&
        a.find("x-frame-options: DENY") != std::string::npos)
      ++timed_out;
    ::close(fd);
  }
  EXPECT_EQ(timed_out, 64);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 18s);
  // The permits are back.
  EXPECT_NE(round_trip(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nConnection: close\r\n\r\n")
                .find("HTTP/1.1 200"),
            std::string::npos);
  lk_stop();
}
