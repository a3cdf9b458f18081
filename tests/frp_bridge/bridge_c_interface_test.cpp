// The bridge's C interface against the relay double: handles, result codes, streams,
// the stream limit, the lease's end and a stop that lets release finish promptly. Each
// test runs in a process of its own, so handles start at 1 in every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bridge_config.hpp"
#include "quorvel_frp.h"
#include "relay_double.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

#define NEED_RELAY_DOUBLE() \
  if (RelayDouble::program().empty()) GTEST_SKIP() << "no relay double in this build (no Go)"

Json config_for(RelayDouble& relay, std::int64_t lease_seconds = 600) {
  return Json{{"serverAddr", "127.0.0.1"},
              {"serverPort", relay.relay_port()},
              {"tlsServerName", "relay.test"},
              {"trustedCaPem", relay.read_ca("relay-ca.pem")},
              {"token", relay.token()},
              {"proxyName", "desk-123456"},
              {"remotePort", free_port()},
              {"leaseExpiresAt", quorvel::frp::unix_now() + lease_seconds}};
}

std::uint64_t start(const Json& config) {
  std::string text = config.dump();
  return quorvel_frp_start(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
}

std::string status_text(std::uint64_t h) {
  std::vector<uint8_t> buf(1024);
  int32_t n = quorvel_frp_status(h, buf.data(), static_cast<int32_t>(buf.size()));
  return n > 0 ? std::string(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n)) : std::string();
}

Json status(std::uint64_t h) {
  std::vector<uint8_t> buf(1024);
  int32_t n = quorvel_frp_status(h, buf.data(), static_cast<int32_t>(buf.size()));
  if (n <= 0) return nullptr;
  return Json::parse(std::string(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n)));
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool registered(std::uint64_t h) {
  return wait_for([&] { return status(h)["phase"] == "proxy-registered"; });
}

// Release after a stop: how many calls it took, or -1 when it never returned 0.
int release_calls(std::uint64_t h) {
  for (int calls = 1; calls <= 100; ++calls) {
    int32_t r = quorvel_frp_release(h);
    if (r == 0) return calls;
    if (r != -2) return -1;
  }
  return -1;
}

// Next stream within a generous number of 100 ms waits.
std::int64_t accept_one(std::uint64_t h) {
  for (int i = 0; i < 300; ++i) {
    std::int64_t id = quorvel_frp_accept(h);
    if (id != -2) return id;
  }
  return -2;
}

tcp::socket visitor(asio::io_context& io, int port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  return s;
}

std::string read_all(std::uint64_t h, std::uint64_t id, std::size_t want) {
  std::string got;
  std::vector<uint8_t> buf(65536);
  for (int spins = 0; got.size() < want && spins < 1000; ++spins) {
    int32_t n = quorvel_frp_read(h, id, buf.data(), static_cast<int32_t>(buf.size()));
    if (n > 0) got.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
    else if (n != -2) break;
  }
  return got;
}

bool write_all(std::uint64_t h, std::uint64_t id, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    int32_t n = quorvel_frp_write(h, id, reinterpret_cast<const uint8_t*>(s.data() + off),
                                  static_cast<int32_t>(std::min<std::size_t>(s.size() - off, 65536)));
    if (n == -2) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TEST(BridgeCInterface, ArgumentsHandlesAndRenewals) {
  NEED_RELAY_DOUBLE();
  EXPECT_EQ(quorvel_frp_abi_version(), 2);
  RelayDouble relay;
  Json cfg = config_for(relay);
  std::string text = cfg.dump();
  // Refused texts: none, empty, one byte too long (a valid object padded with spaces).
  EXPECT_EQ(quorvel_frp_start(nullptr, 10), 0u);
  EXPECT_EQ(quorvel_frp_start(reinterpret_cast<const uint8_t*>(text.data()), 0), 0u);
  std::string padded = text + std::string(65537 - text.size(), ' ');
  EXPECT_EQ(quorvel_frp_start(reinterpret_cast<const uint8_t*>(padded.data()), 65537), 0u);
  EXPECT_EQ(start(Json{{"serverAddr", "127.0.0.1"}}), 0u);

  std::uint64_t h = start(cfg);
  ASSERT_EQ(h, 1u);
  EXPECT_EQ(start(cfg), 0u);  // one session per process

  std::vector<uint8_t> buf(65537, 0xAB);
  EXPECT_EQ(quorvel_frp_read(h, 1, buf.data(), 65537), -3);
  EXPECT_EQ(quorvel_frp_read(h, 1, nullptr, 10), -3);
  EXPECT_EQ(quorvel_frp_read(h, 1, buf.data(), 0), -3);
  EXPECT_EQ(quorvel_frp_write(h, 1, buf.data(), 65537), -3);
  EXPECT_EQ(quorvel_frp_read(h, 7, buf.data(), 100), -4);  // no such stream
  EXPECT_EQ(quorvel_frp_write(h, 7, buf.data(), 100), -4);
  EXPECT_EQ(quorvel_frp_read(h + 1, 1, buf.data(), 100), -3);  // no such handle
  EXPECT_EQ(quorvel_frp_accept(h + 1), -3);
  EXPECT_EQ(quorvel_frp_renew(h + 1, quorvel::frp::unix_now() + 600), -3);
  quorvel_frp_stream_close(h, 7);  // ignored
  quorvel_frp_stream_close(h + 1, 1);

  // Too small a buffer: -3, and not a byte written.
  EXPECT_EQ(quorvel_frp_status(h, buf.data(), 10), -3);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xAB; }));
  EXPECT_EQ(quorvel_frp_status(h, buf.data(), 65537), -3);
  int32_t n = quorvel_frp_status(h, buf.data(), 1024);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf[static_cast<std::size_t>(n)], 0xAB);  // no terminating NUL
  Json st = Json::parse(std::string(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n)));
  EXPECT_EQ(st["backend"], "in-process-memory");
  EXPECT_EQ(st["publicReady"], false);
  ASSERT_TRUE(registered(h));
  // Keys in their fixed order; no reason while registered.
  EXPECT_EQ(status_text(h), R"({"phase":"proxy-registered","streams":0,"backend":"in-process-memory","publicReady":false})");

  // Renewals: up to an hour ahead, never earlier than the current expiry.
  std::int64_t now = quorvel::frp::unix_now();
  std::int64_t expiry = cfg["leaseExpiresAt"];
  EXPECT_EQ(quorvel_frp_renew(h, expiry - 1), -3);
  EXPECT_EQ(quorvel_frp_renew(h, now + 3600 + 5), -3);
  EXPECT_EQ(quorvel_frp_renew(h, expiry), 0);
  EXPECT_EQ(quorvel_frp_renew(h, now + 3000), 0);
  EXPECT_EQ(quorvel_frp_renew(h, now + 2000), -3);

  quorvel_frp_stop(h);
  quorvel_frp_stop(h);  // harmless
  EXPECT_EQ(status(h)["reason"], "application-stop");
  EXPECT_EQ(status(h)["phase"], "closed");
  EXPECT_EQ(quorvel_frp_accept(h), -4);
  EXPECT_EQ(quorvel_frp_read(h, 1, buf.data(), 100), -4);
  EXPECT_EQ(quorvel_frp_renew(h, now + 3000), -3);
  EXPECT_EQ(start(cfg), 0u);  // a stopped session still holds the table
  int calls = release_calls(h);
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 20);
  EXPECT_EQ(quorvel_frp_release(h), -3);
  EXPECT_EQ(quorvel_frp_status(h, buf.data(), 1024), -3);

  cfg["remotePort"] = free_port();
  std::uint64_t h2 = start(cfg);
  EXPECT_EQ(h2, 2u);  // never 1 again
  quorvel_frp_stop(h2);
  EXPECT_GE(release_calls(h2), 1);
}

TEST(BridgeCInterface, RelaysAVisitorByteExactAndWaitsAboutATenthOfASecond) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  Json cfg = config_for(relay);
  std::uint64_t h = start(cfg);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(registered(h));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quorvel_frp_accept(h), -2);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 95ms);
  EXPECT_LT(waited, 5s);

  asio::io_context io;
  auto v = visitor(io, cfg["remotePort"]);
  std::int64_t id = accept_one(h);
  ASSERT_EQ(id, 1);
  std::vector<uint8_t> buf(1024);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quorvel_frp_read(h, 1, buf.data(), 1024), -2);  // idle
  waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 95ms);
  EXPECT_LT(waited, 5s);

  // Larger than one yamux window, both ways at once.
  std::string up(3 << 20, '\0'), down(3 << 20, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<char>(i * 7 + 1);
    down[i] = static_cast<char>(i * 13 + 5);
  }
  std::thread sender([&] { asio::write(v, asio::buffer(up)); });
  std::string got_down(down.size(), '\0');
  std::thread receiver([&] { asio::read(v, asio::buffer(got_down)); });
  std::atomic<bool> wrote{false};
  std::thread writer([&] { wrote = write_all(h, 1, down); });
  EXPECT_EQ(read_all(h, 1, up.size()), up);
  writer.join();
  sender.join();
  receiver.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(status(h)["streams"], 1);

  // What was written before a close still reaches the visitor, then its end.
  EXPECT_TRUE(write_all(h, 1, "bye"));
  quorvel_frp_stream_close(h, 1);
  EXPECT_EQ(status(h)["streams"], 0);
  EXPECT_EQ(quorvel_frp_read(h, 1, buf.data(), 1024), -4);
  std::string tail(3, '\0');
  boost::system::error_code ec;
  asio::read(v, asio::buffer(tail), ec);
  EXPECT_EQ(tail, "bye");
  char c;
  v.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // The visitor's end is the stream's end: a read gives 0.
  auto v2 = visitor(io, cfg["remotePort"]);
  ASSERT_EQ(accept_one(h), 2);
  v2.close();
  std::int32_t end = -2;
  for (int i = 0; i < 300 && end == -2; ++i) end = quorvel_frp_read(h, 2, buf.data(), 1024);
  EXPECT_EQ(end, 0);

  quorvel_frp_stop(h);
  int calls = release_calls(h);
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 20);
}

TEST(BridgeCInterface, AdmitsThirtyTwoStreamsAndClosesTheThirtyThird) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  Json cfg = config_for(relay);
  std::uint64_t h = start(cfg);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(registered(h));

  asio::io_context io;
  std::vector<tcp::socket> visitors;
  for (int i = 0; i < 32; ++i) {
    visitors.push_back(visitor(io, cfg["remotePort"]));
    ASSERT_TRUE(wait_for([&] { return status(h)["streams"] == i + 1; })) << "visitor " << i + 1;
  }
  // Nobody accepted yet: all 32 wait in the queue. The next one is turned away.
  auto extra = visitor(io, cfg["remotePort"]);
  char c;
  boost::system::error_code ec;
  extra.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(status(h)["streams"], 32);

  for (int i = 1; i <= 32; ++i) ASSERT_EQ(accept_one(h), i);
  // A closed stream makes room; the next visitor gets the next identifier.
  quorvel_frp_stream_close(h, 5);
  visitors[4].read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  auto next = visitor(io, cfg["remotePort"]);
  EXPECT_EQ(accept_one(h), 33);  // the one turned away took no identifier
  asio::write(next, asio::buffer("ping", 4));
  EXPECT_EQ(read_all(h, 33, 4), "ping");

  quorvel_frp_stop(h);
  EXPECT_EQ(status(h)["streams"], 0);
  // The stop reaches every visitor.
  next.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_GE(release_calls(h), 1);
}

TEST(BridgeCInterface, TheLeaseEndsTheSessionWithoutTheCaller) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  Json cfg = config_for(relay, 8);
  std::uint64_t h = start(cfg);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(registered(h));
  asio::io_context io;
  auto v = visitor(io, cfg["remotePort"]);
  ASSERT_EQ(accept_one(h), 1);

  ASSERT_TRUE(wait_for([&] { return status(h)["phase"] == "closed"; }));
  EXPECT_GE(quorvel::frp::unix_now(), cfg["leaseExpiresAt"].get<std::int64_t>());
  EXPECT_EQ(status_text(h), R"({"phase":"closed","reason":"lease-expired","streams":0,"backend":"in-process-memory","publicReady":false})");
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(quorvel_frp_read(h, 1, buf.data(), 16), -4);
  EXPECT_EQ(quorvel_frp_write(h, 1, buf.data(), 16), -4);
  EXPECT_EQ(quorvel_frp_accept(h), -4);
  EXPECT_EQ(quorvel_frp_renew(h, quorvel::frp::unix_now() + 600), -3);  // too late
  char c;
  boost::system::error_code ec;
  v.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  quorvel_frp_stop(h);
  EXPECT_EQ(status(h)["reason"], "application-stop");
  EXPECT_GE(release_calls(h), 1);
}

// A caller blocked on a full stream (the visitor reads nothing) and one waiting to read:
// a stop ends both at once and release finishes within a few calls.
TEST(BridgeCInterface, StopEndsBlockedCallsAndReleaseFinishesPromptly) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  Json cfg = config_for(relay);
  std::uint64_t h = start(cfg);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(registered(h));
  asio::io_context io;
  auto v = visitor(io, cfg["remotePort"]);
  ASSERT_EQ(accept_one(h), 1);

  std::atomic<int> blocked_writes{0};
  std::atomic<int> write_end{1};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(65536, 'x');
    for (;;) {
      int32_t n = quorvel_frp_write(h, 1, chunk.data(), 65536);
      if (n == -2) ++blocked_writes;
      if (n < 0 && n != -2) {
        write_end = n;
        return;
      }
    }
  });
  std::atomic<int> read_end{1};
  std::thread reader([&] {
    std::vector<uint8_t> buf(1024);
    int32_t n;
    do n = quorvel_frp_read(h, 1, buf.data(), 1024);
    while (n == -2);
    read_end = n;
  });
  // The relay's window and the socket buffers fill up, then writes time out.
  ASSERT_TRUE(wait_for([&] { return blocked_writes >= 3; }));
  quorvel_frp_stop(h);
  int calls = release_calls(h);
  writer.join();
  reader.join();
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 20);
  // Each ended with the closed session or, once released, the unknown handle.
  EXPECT_TRUE(write_end == -4 || write_end == -3) << write_end;
  EXPECT_TRUE(read_end == -4 || read_end == -3) << read_end;
}
