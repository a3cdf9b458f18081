// The in-memory listener of internet mode: relayed streams served like TCP connections,
// seen from 127.0.0.1:8787, with the Origin rule of that mode.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "bridge.hpp"
#include "frp_health.hpp"
#include "frp_runtime.hpp"
#include "kit/bounded_queue.hpp"
#include "memory_stream.hpp"
#include "server.hpp"

using namespace lk;
namespace asio = boost::asio;

namespace {

uint8_t* refuse_all(const uint8_t*, size_t, size_t* out) {
  if (!out) return nullptr;
  *out = 0;
  return static_cast<uint8_t*>(std::malloc(1));
}
void release(uint8_t* p, size_t) { std::free(p); }

std::shared_ptr<FrpHealthProbe> probe() {
  auto p = FrpHealthProbe::from_tokens(std::string(64, 'a'), std::string(64, 'b'));
  EXPECT_TRUE(p) << p.error();
  return std::make_shared<FrpHealthProbe>(std::move(p.value()));
}

HostConfig config(std::uint16_t port = 8787, bool lan = false) {
  HostConfig c;
  c.port = port;
  c.lan = lan;
  c.password = kit::SecretString(std::string("secret123"));
  c.fps = 30;
  return c;
}

kit::awaitable<void> exchange_over(MemoryStream c, std::string request, std::string* answer) {
  co_await asio::async_write(c, asio::buffer(request), asio::use_awaitable);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    answer->append(buf, n);
    if (ec) break;
  }
}

// Sends one request over a new relayed stream and reads the answer to its end.
std::string relay(asio::io_context& io, kit::QueueSender<MemoryStream>& tx, const std::string& request) {
  auto [client, server] = make_memory_duplex(io.get_executor(), io.get_executor());
  EXPECT_EQ(tx.try_push(std::move(server)), kit::PushResult::queued);
  std::string answer;
  asio::co_spawn(io, exchange_over(std::move(client), request, &answer), asio::detached);
  io.restart();
  io.run();
  return answer;
}

}  // namespace

TEST(MemoryServer, ServesRelayedStreamsWithTheOriginRule) {
  auto [tx, rx] = kit::bounded_queue<MemoryStream>(16);
  auto desktop = std::make_shared<NativeDesktop>(refuse_all, release);
  auto handle = ServerHandle::start_frp_memory(config(), desktop, std::move(rx), probe());
  ASSERT_TRUE(handle) << handle.error();
  auto st = (*handle)->status();
  EXPECT_EQ(st["port"], 8787);
  EXPECT_EQ(st["tlsPort"], 0);

  asio::io_context io;
  auto page = relay(io, tx, "GET / HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;

  std::string login = R"({"password":"secret123"})";
  auto post = [&](const std::string& origin) {
    return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nContent-Type: application/json\r\n" + origin +
           "Connection: close\r\nContent-Length: " + std::to_string(login.size()) + "\r\n\r\n" + login;
  };
  EXPECT_EQ(relay(io, tx, post("")).rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(relay(io, tx, post("Origin: http://127.0.0.1:8787\r\n")).rfind("HTTP/1.1 200", 0), 0u);
  auto other = relay(io, tx, "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nOrigin: https://evil.example\r\n"
                             "Connection: close\r\n\r\n");
  EXPECT_EQ(other.rfind("HTTP/1.1 403", 0), 0u);

  tx.close();  // no further connection: the server runs on until its stop
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ((*handle)->status()["running"], true);
  auto t0 = std::chrono::steady_clock::now();
  (*handle)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));  // not the 10 s of a request's limit
  EXPECT_EQ((*handle)->status()["running"], false);
}

TEST(MemoryServer, RefusesOtherSettings) {
  auto desktop = std::make_shared<NativeDesktop>(refuse_all, release);
  for (auto c : {config(8787, true), config(8080, false)}) {
    auto [tx, rx] = kit::bounded_queue<MemoryStream>(16);
    auto handle = ServerHandle::start_frp_memory(c, desktop, std::move(rx), probe());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "FRP 内存服务需要端口 8787、密码认证且不能开启 LAN 或 P2P 隧道");
  }
}

