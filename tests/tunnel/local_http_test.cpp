// The HTTP replay against a scripted TCP server on loopback: what the server sees of the
// visitor's request, and what the browser gets back in frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "back_pressure.hpp"
#include "fake_channel.hpp"
#include "kit/json.hpp"
#include "local_http.hpp"

namespace {

using namespace larkspire_tunnel;
using Json = kit::json::Json;

// Accepts connections on 127.0.0.1, reads one request from each and answers with the
// script's bytes, then closes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Ends the server; the count of connections it was ever offered, served or not.
  int stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++connections_;
    }
    return connections_;
  }
  std::string request() {
    std::lock_guard lk(mutex_);
    return request_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string got = read_request(c);
      {
        std::lock_guard lk(mutex_);
        request_ = got;
      }
      std::size_t at = 0;
      while (at < response_.size()) {
        ssize_t n = ::send(c, response_.data() + at, response_.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      char sink[256];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    }
  }
  static std::string read_request(int c) {
    std::string in;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      auto end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t body = 0;
        auto cl = in.find("content-length: ");
        if (cl != std::string::npos && cl < end) body = std::stoul(in.substr(cl + 16));
        need = end + 4 + body;
      }
    }
    return in;
  }

  std::string response_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string request_;
};

struct Answer {
  int status = -1;
  Json headers;
  std::string body;
  std::size_t body_frames = 0;
  bool ended = false;
};

// Runs one replay to its end and reads the frames it sent, checking their sequence.
Answer replay(HttpRequest req, std::uint16_t port) {
  kit::asio::io_context io;
  auto slot = std::make_shared<DcSlot>();
  auto ch = lk::test::fake_into(*slot);
  kit::asio::co_spawn(io, replay_http_request(std::move(req), port, BpSender(slot, io.get_executor(), slot->generation())),
                      kit::asio::detached);
  io.run();
  Answer a;
  for (auto& f : ch->taken()) {
    auto p = frames::parse(f);
    EXPECT_FALSE(a.ended) << "a frame after HTTP_RESP_END";
    std::string payload(p->payload.begin(), p->payload.end());
    if (p->type == frames::HTTP_RESP) {
      EXPECT_EQ(a.status, -1);
      auto j = kit::json::parse(payload);
      a.status = j.at("status").get<int>();
      a.headers = j.at("headers");
    } else if (p->type == frames::HTTP_RESP_BODY) {
      EXPECT_LE(p->payload.size(), frames::kPiecePayload);
      a.body += payload;
      ++a.body_frames;
    } else {
      EXPECT_EQ(p->type, frames::HTTP_RESP_END);
      a.ended = true;
    }
  }
  EXPECT_TRUE(a.ended);
  return a;
}

HttpRequest request(std::string method, std::string path, Json headers, std::string body, std::uint16_t port) {
  HttpRequest r;
  r.stream_id = 5;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = sanitize_request_headers(headers, port);
  r.body = std::move(body);
  return r;
}

TEST(LocalHttp, TheServerSeesItsOwnOriginWhateverTheBrowserSent) {
  ScriptedServer server(
      "HTTP/1.1 201 Created\r\nContent-Length: 10\r\nSet-Cookie: a=1\r\nset-cookie: c=3\r\nSet-Cookie: b=2\r\n"
      "X-Odd-Line\r\n\r\n0123456789AB");
  auto p = server.port();
  Json browser = {{"Host", "evil.example"}, {"Origin", "https://evil.example"}, {"Accept-Encoding", "gzip"},
                  {"Content-Length", "999"}, {"Connection", "keep-alive"}, {"X-Num", 5}};
  auto a = replay(request("POST", "/api/x?q=1", browser, "hello", p), p);
  std::string P = std::to_string(p);
  EXPECT_EQ(server.request(), "POST /api/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + P + "\r\nOrigin: http://127.0.0.1:" + P +
                                  "\r\nX-Num: 5\r\naccept-encoding: identity\r\ncontent-length: 5\r\n"
                                  "connection: close\r\n\r\nhello");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "0123456789");  // cut to the announced length
  EXPECT_EQ(a.headers.at("Set-Cookie"), (Json{"a=1", "b=2"}));
  EXPECT_EQ(a.headers.at("set-cookie"), "c=3");
  EXPECT_FALSE(a.headers.contains("X-Odd-Line"));

  // A GET without a body carries no length; without a host header one is added.
  ScriptedServer plain("HTTP/1.1 204 No Content\r\n\r\n");
  auto q = plain.port();
  a = replay(request("GET", "/", Json::object(), "", q), q);
  EXPECT_EQ(plain.request(), "GET / HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(q) +
                                 "\r\naccept-encoding: identity\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body_frames, 1u);  // one empty piece
  EXPECT_EQ(a.body, "");
}

TEST(LocalHttp, Responses) {
  std::string big(150'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto padded = [](std::size_t head_bytes) {
    std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    return start + std::string(head_bytes - start.size() - 4, 'p') + "\r\n\r\n" + "body";
  };
  struct Case {
    const char* name;
    std::string wire;
    int status;
    std::string body;  // for a 502: the start of the text
  };
  const Case cases[] = {
      {"chunked, joined", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
       200, "hello world"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n" + big, 200, big},
      {"bad length counts as 0", "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nabc", 200, ""},
      {"head ends at byte 65,537", padded(65'537), 200, "body"},
      {"head ends at byte 65,538", padded(65'538), 502, "local server error: 响应头超 64KB"},
      {"closed before the head", "HTTP/1.1 200 OK\r\n", 502, "local server error: 本地服务在响应头发送前断开"},
      {"status not a number", "HTTP/1.1 OK\r\n\r\n", 502, "local server error: 响应行解析失败"},
      {"status with +", "HTTP/1.1 +404 Nope\r\n\r\n", 404, ""},
      {"truncated chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nff\r\nabc", 502,
       "local server error: chunked: 数据截断"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.wire);
    auto p = server.port();
    auto a = replay(request("GET", "/", Json::object(), "", p), p);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 502) {
      EXPECT_EQ(a.body, c.body) << c.name;
      EXPECT_EQ(a.headers, (Json{{"content-type", "text/plain"}})) << c.name;
    } else {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
  }
  // The chunked answer keeps its transfer-encoding header for the browser to see.
  ScriptedServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  auto a = replay(request("GET", "/", Json::object(), "", chunked.port()), chunked.port());
  EXPECT_EQ(a.headers.at("Transfer-Encoding"), "chunked");
}

TEST(LocalHttp, ARefusedPortIsA502) {
  std::uint16_t port;
  {
    ScriptedServer gone("");
    port = gone.port();
  }  // closed: nothing listens there now
  auto a = replay(request("GET", "/", Json::object(), "", port), port);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.headers, (Json{{"content-type", "text/plain"}}));
  EXPECT_TRUE(a.body.starts_with("local server error: ")) << a.body;
  EXPECT_GT(a.body.size(), std::string("local server error: ").size());
}

TEST(LocalHttp, RequestsThatWouldSmuggleAreRefusedWithoutAConnection) {
  struct Case {
    std::string method, path;
    Json headers;
  };
  const Case cases[] = {
      {"GET", "/a\r\nX-Injected: 1", Json::object()},
      {"GET", "/a b", Json::object()},
      {"GET", "http://elsewhere/", Json::object()},
      {"GET", "", Json::object()},
      {"GET /x HTTP/1.1\r\n", "/", Json::object()},
      {"", "/", Json::object()},
      {"GET", "/", {{"X-A", "v\r\nX-Injected: 1"}}},
      {"GET", "/", {{"X-A", std::string("v\0w", 3)}}},
      {"GET", "/", {{"Bad Name", "v"}}},
      {"GET", "/", {{"X-A:", "v"}}},
  };
  for (const auto& c : cases) {
    ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n");
    auto p = server.port();
    auto a = replay(request(c.method, c.path, c.headers, "", p), p);
    EXPECT_EQ(a.status, 502) << c.method << " " << c.path << " " << c.headers.dump();
    EXPECT_TRUE(a.body.starts_with("local server error: ")) << a.body;
    EXPECT_EQ(server.stop(), 0) << c.method << " " << c.path << " " << c.headers.dump();
  }
}

TEST(LocalHttp, DecodeChunkedErrors) {
  struct Case {
    std::string data;
    std::string want;  // body, or the error
  };
  const Case cases[] = {
      {"", "chunked: 缺块大小行"},
      {"5\r\nhello", "chunked: 缺块大小行"},  // no size line after the data
      {"zz\r\n", "chunked: 块大小非法"},
      {"\r\n", "chunked: 块大小非法"},
      {"-1\r\n", "chunked: 块大小非法"},
      {"ffffffffffffffffff\r\n", "chunked: 块大小非法"},
      {"4\r\nab", "chunked: 数据截断"},
      {"3\r\nabc4\r\ndefg\r\n0\r\n", "abcdefg"},  // a missing CR LF after the data is tolerated
      {" +A ;x\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n", "0123456789"},
  };
  for (const auto& c : cases) {
    auto r = decode_chunked(c.data);
    EXPECT_EQ(r ? r.value() : r.error(), c.want) << c.data;
  }
}

TEST(PendingRequests, CapsAnswerWith413) {
  PendingRequests p;
  auto bytes = [](const std::string& s) { return frames::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  auto status_of = [](const std::vector<frames::Bytes>& fs) {
    if (fs.empty()) return 0;
    auto h = frames::parse(fs.front());
    return kit::json::parse(std::string(h->payload.begin(), h->payload.end())).at("status").get<int>();
  };
  // A head that is not JSON is a GET of "/"; headers are sanitized for the port.
  EXPECT_TRUE(p.head(1, bytes("not json")).empty());
  auto r = p.end(1, 8787);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/");
  EXPECT_FALSE(p.end(1, 8787));  // gone once ended

  p.head(2, bytes(R"({"method":"PUT","path":"/api/clipboard","headers":{"origin":"x"}})"));
  std::string mib(1u << 20, 'c');
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(p.body(2, bytes(mib)).empty());
  EXPECT_EQ(status_of(p.body(2, bytes("!"))), 413);
  EXPECT_FALSE(p.end(2, 8787));  // forgotten after the 413
  EXPECT_TRUE(p.body(2, bytes("late")).empty());

  for (std::uint32_t id = 100; id < 100 + kMaxPendingRequests; ++id) EXPECT_TRUE(p.head(id, bytes("{}")).empty());
  EXPECT_EQ(status_of(p.head(7, bytes("{}"))), 413);
  EXPECT_TRUE(p.head(100, bytes("{}")).empty());  // a repeated id replaces its own
  auto last = p.end(100, 8787);
  ASSERT_TRUE(last);
}

}  // namespace
