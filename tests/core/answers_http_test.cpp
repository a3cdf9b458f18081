// What the real server answers to requests from outside its own page: WebSocket upgrades
// from other origins, heads its parser refuses, and the session cookie over HTTPS.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core_client.hpp"
#include "kit/json.hpp"
#include "larkspire.h"

using namespace lk::test;

namespace {

constexpr const char* kAdmissionText = "仅允许使用 App 中显示的本机或内网地址";

std::string host(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string login(std::uint16_t port) {
  std::string body = R"({"password":"secret123"})";
  return "POST /api/login HTTP/1.1\r\n" + host(port) + "Content-Type: application/json\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string token_of(const std::string& answer) {
  std::smatch m;
  return std::regex_search(answer, m, std::regex("\"sessionToken\":\"([0-9a-f]{64})\"")) ? m[1].str() : "";
}

// The head of the answer to a WebSocket upgrade with the session cookie and `extra`.
std::string upgrade(std::uint16_t port, const std::string& token, const std::string& extra) {
  int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return "connect failed";
  send_all(fd, "GET /ws HTTP/1.1\r\n" + host(port) +
                   "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: larkspire_session=" +
                   token + "\r\n" + extra + "\r\n");
  std::string head = read_head(fd);
  // A refusal's body, by its length: the connection stays open for the next request.
  std::smatch m;
  if (std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)\r\n"))) {
    std::size_t want = head.find("\r\n\r\n") + 4 + std::stoul(m[1].str());
    while (head.size() < want) {
      char buf[1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return head;
}

// One HTTPS exchange with the server's own TLS port; the answer up to the close.
std::string tls_exchange(std::uint16_t tls_port, const std::string& request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = connect_from("127.0.0.1", tls_port);
  std::string out;
  if (fd >= 0 && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (fd >= 0) ::close(fd);
  return out;
}

}  // namespace

// With the cookie, an upgrade is only accepted from this page's own origin, or from a
// client that sends no Origin at all; the 101 names no library.
TEST(HttpAnswers, WebSocketUpgradeNeedsThePagesOwnOrigin) {
  auto port = start_local();
  auto token = token_of(round_trip(port, login(port)));
  ASSERT_EQ(token.size(), 64u);
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& origin :
       {std::string("http://evil.example"), std::string("null"), "http://127.0.0.1:" + std::to_string(port + 1),
        "https://127.0.0.1:" + std::to_string(port), "http://localhost:" + std::to_string(port)}) {
    auto head = upgrade(port, token, "Origin: " + origin + "\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 403 Forbidden") << origin;
    EXPECT_NE(head.find(kAdmissionText), std::string::npos) << origin;
  }
  EXPECT_EQ(status_line(upgrade(port, token, "Origin: " + own + "\r\nOrigin: " + own + "\r\n")),
            "HTTP/1.1 403 Forbidden");
  for (const std::string& extra : {"Origin: HTTP://127.0.0.1:" + std::to_string(port) + "\r\n", std::string()}) {
    auto head = upgrade(port, token, extra);
    EXPECT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols") << extra;
    EXPECT_EQ(head.find("Boost"), std::string::npos) << head;
  }
  lk_stop();
}

// A head the parser refuses gets its answer, with the security headers, before the close.
TEST(HttpAnswers, RefusedHeadsAreAnsweredBeforeTheClose) {
  auto port = start_local();
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n" + host(port) + "a header without colon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"G\x01T / HTTP/1.1\r\n" + host(port) + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /api/login HTTP/1.1\r\n" + host(port) + "Content-Length: 12x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n" + host(port) + "X-Filler: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (auto& c : cases) {
    auto answer = round_trip(port, c.request, 20000);
    EXPECT_EQ(status_line(answer), c.status) << c.request.substr(0, 40);
    EXPECT_NE(answer.find("x-content-type-options: nosniff"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  }
  lk_stop();
}

// Over HTTPS the session cookie, and its clearing, carry Secure; over HTTP they do not.
TEST(HttpAnswers, SessionCookieIsSecureOverHttps) {
  auto port = start_local();
  auto tls_port = kit::json::parse(status())["tlsPort"].get<std::uint16_t>();
  if (tls_port == 0) GTEST_SKIP() << "HTTPS is not available here";
  auto tls_host = "Host: 127.0.0.1:" + std::to_string(tls_port) + "\r\n";
  std::string body = R"({"password":"secret123"})";
  auto answer = tls_exchange(tls_port, "POST /api/login HTTP/1.1\r\n" + tls_host +
                                           "Content-Type: application/json\r\nConnection: close\r\n"
                                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto token = token_of(answer);
  ASSERT_EQ(token.size(), 64u) << answer;
  EXPECT_NE(answer.find("set-cookie: larkspire_session=" + token +
                        "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800; Secure\r\n"),
            std::string::npos)
      << answer;
  auto out = tls_exchange(tls_port, "POST /api/logout HTTP/1.1\r\n" + tls_host +
                                        "Connection: close\r\nContent-Length: 0\r\nCookie: larkspire_session=" + token +
                                        "\r\n\r\n");
  EXPECT_NE(out.find("set-cookie: larkspire_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0; Secure\r\n"),
            std::string::npos)
      << out;
  auto plain = round_trip(port, login(port));
  EXPECT_NE(plain.find("Max-Age=28800\r\n"), std::string::npos) << plain;
  lk_stop();
}
