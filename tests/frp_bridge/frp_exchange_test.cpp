// The frp client and its TLS connector against the relay double (the genuine yamux server
// behind frp's v1 wire protocol).
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "bridge_config.hpp"
#include "frp_client.hpp"
#include "frp_crypto.hpp"
#include "relay_double.hpp"
#include "tls_connector.hpp"

using namespace quorvel::frp;
namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every name is this machine: no DNS query leaves the test.
Resolver loopback_resolver() {
  return [](std::string, std::uint16_t port) -> kit::awaitable<kit::Result<Endpoints>> {
    co_return Endpoints{tcp::endpoint(asio::ip::address_v4::loopback(), port)};
  };
}

double ms_between(const Json& a, const Json& b) { return double(b["t"].get<std::int64_t>() - a["t"].get<std::int64_t>()); }

struct Client {
  asio::io_context io;
  yamux::Strand strand{asio::make_strand(io.get_executor())};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  BridgeConfig config;
  std::shared_ptr<ConnectionDiagnostics> diag = std::make_shared<ConnectionDiagnostics>();
  TlsConnectorOptions tls;
  std::shared_ptr<FrpClient> client;
  std::thread runner;
  std::atomic<int> work_conns{0};

  explicit Client(RelayDouble& relay, const std::string& ca = "relay-ca.pem") {
    config.server_addr = "127.0.0.1";
    config.server_port = relay.relay_port();
    config.tls_server_name = "relay.test";
    config.trusted_ca_pem = relay.read_ca(ca);
    config.token = kit::SecretString(relay.token());
    config.proxy_name = "desk-123456";
    config.remote_port = free_port();
    config.lease_expires_at = unix_now() + 600;
    runner = std::thread([this] { io.run(); });
  }
  ~Client() {
    if (client) client->stop();
    work.reset();
    // The client's session and timers end with the stop; the loop then runs out.
    for (int i = 0; i < 1000 && client && !client->done(); ++i) std::this_thread::sleep_for(10ms);
    io.stop();
    runner.join();
  }

  // Echoes every work connection back to the visitor.
  void start(FrpClientOptions o = {}) {
    auto factory = [this] { return std::make_unique<TlsConnector>(strand, config, diag, loopback_resolver(), tls); };
    auto echo = [this](std::shared_ptr<yamux::Stream> st, const StartWorkConn& swc) {
      if (swc.proxy_name != config.proxy_name) return st->reset();
      ++work_conns;
      asio::co_spawn(strand, [st]() -> kit::awaitable<void> {
        std::vector<char> buf(65536);
        for (;;) {
          kit::error_code ec;
          std::size_t n = co_await st->read_some(asio::buffer(buf), ec);
          if (n) co_await st->write(asio::buffer(buf.data(), n), ec);
          if (ec) break;
        }
        st->close();
      }, asio::detached);
    };
    client = std::make_shared<FrpClient>(strand, config, factory, echo, o);
    client->start();
  }

  std::string open_once() {
    std::promise<std::string> p;
    asio::co_spawn(strand, [&]() -> kit::awaitable<void> {
      TlsConnector c(strand, config, diag, loopback_resolver(), tls);
      auto r = co_await c.open();
      if (r) {
        (*r)->close();
        p.set_value("ok");
      } else {
        p.set_value(r.error());
      }
    }, asio::detached);
    return p.get_future().get();
  }
};

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

#define NEED_RELAY_DOUBLE() \
  if (RelayDouble::program().empty()) GTEST_SKIP() << "no relay double in this build (no Go)"

}  // namespace

TEST(FrpExchange, LogsInRegistersTheProxyAndCarriesEightStreamsByteExact) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  Client c(relay);
  c.start();

  auto tls = relay.wait_event("relay-tls");
  ASSERT_FALSE(tls.is_null());
  EXPECT_EQ(tls["head"], "tls");  // a plain client hello, no custom head byte
  EXPECT_EQ(tls["sni"], "relay.test");
  auto login = relay.wait_event("login");
  ASSERT_FALSE(login.is_null());
  EXPECT_EQ(login["version"], "0.71.0");
  EXPECT_EQ(login["os"], "darwin");
  EXPECT_EQ(login["arch"], "arm64");
  EXPECT_EQ(login["poolCount"], 1);
  EXPECT_EQ(login["runId"], "");
  EXPECT_FALSE(login["raw"].contains("run_id"));
  EXPECT_FALSE(login["raw"].contains("user"));
  EXPECT_FALSE(relay.wait_event("login-accepted").is_null());  // the key verified
  auto np = relay.wait_event("new-proxy");  // arrives encrypted; the double decrypted it
  ASSERT_FALSE(np.is_null());
  EXPECT_EQ(np["raw"], (Json{{"proxy_name", "desk-123456"}, {"proxy_type", "tcp"}, {"remote_port", c.config.remote_port}}));
  ASSERT_FALSE(relay.wait_event("proxy-registered").is_null());
  ASSERT_TRUE(wait_for([&] { return c.client->proxy_state() == ProxyState::running; }));
  EXPECT_EQ(c.diag->reason(), "tunnel-connected");

  constexpr std::size_t kBytes = 16 << 20;
  std::vector<std::thread> visitors;
  std::atomic<int> exact{0};
  for (int v = 0; v < 8; ++v) {
    visitors.emplace_back([&, v] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), c.config.remote_port));
      auto byte_at = [v](std::size_t i) { return static_cast<char>((i * 131 + v * 7 + (i >> 12)) & 0xff); };
      std::thread writer([&] {
        std::vector<char> chunk(65536);
        for (std::size_t off = 0; off < kBytes; off += chunk.size()) {
          for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(off + i);
          asio::write(s, asio::buffer(chunk));
        }
      });
      std::vector<char> got(65536);
      std::size_t off = 0;
      bool same = true;
      boost::system::error_code ec;
      while (off < kBytes && !ec) {
        std::size_t n = s.read_some(asio::buffer(got), ec);
        for (std::size_t i = 0; i < n; ++i) same = same && got[i] == byte_at(off + i);
        off += n;
      }
      writer.join();
      if (same && off == kBytes) ++exact;
    });
  }
  for (auto& t : visitors) t.join();
  EXPECT_EQ(exact, 8);
  EXPECT_GE(c.work_conns, 8);
}

// The relay double records when each login arrived; the gaps between them are the
// client's waits plus its connection set-up, so each wait is a lower bound and the upper
// bound leaves room for a busy machine. The shortened schedules show the two caps: a wait
// that kept doubling would be past the upper bound.
TEST(FrpExchange, LoginsFollowTheBackOffSchedules) {
  NEED_RELAY_DOUBLE();
  FrpClientOptions fast;
  fast.retry_base = 500ms;
  fast.retry_cap = 1000ms;
  fast.relogin_cap = 2000ms;
  struct Case {
    const char* what;
    Json faults;
    FrpClientOptions options;
    std::vector<double> waits;  // ms before the 2nd, 3rd ... login
  } cases[] = {
      {"refused logins", {{"rejectLogin", true}}, {}, {1000, 2000, 4000}},
      // Every control gets a frame of 10,241 bytes right after its login, which ends it.
      {"dropped controls", {{"oversizeAfterLogin", true}}, {}, {1000, 2000}},
      {"refused logins, shortened", {{"rejectLogin", true}}, fast, {500, 1000, 1000, 1000}},
      {"dropped controls, shortened", {{"oversizeAfterLogin", true}}, fast, {500, 1000, 2000, 2000, 2000}},
  };
  for (auto& cs : cases) {
    RelayDouble relay;
    relay.faults(cs.faults);
    Client c(relay);
    c.start(cs.options);
    auto logins = relay.wait_count("login", cs.waits.size() + 1, 60s);
    ASSERT_GE(logins.size(), cs.waits.size() + 1) << cs.what;
    for (std::size_t i = 0; i < cs.waits.size(); ++i) {
      double gap = ms_between(logins[i], logins[i + 1]);
      EXPECT_GE(gap, cs.waits[i] - 20) << cs.what << ", wait " << i;
      EXPECT_LE(gap, cs.waits[i] * 1.1 + 2000) << cs.what << ", wait " << i;
    }
    bool dropped = cs.faults.contains("oversizeAfterLogin");
    if (dropped) {
      // Each new login names the run of the first.
      auto first = relay.events("login-accepted").at(0);
      for (std::size_t i = 1; i < logins.size(); ++i) EXPECT_EQ(logins[i]["runId"], first["runId"]) << cs.what << i;
    } else {
      EXPECT_TRUE(relay.events("new-proxy").empty()) << cs.what;
      EXPECT_EQ(c.diag->reason(), "tunnel-connected") << cs.what;
    }
  }
}

// A control connection that held (a minute; here shortened) was sound: its loss starts the
// re-login back-off at the base again, where the controls dropped before it had doubled it.
TEST(FrpExchange, TheReloginBackOffStartsAgainAfterAControlThatHeld) {
  NEED_RELAY_DOUBLE();
  FrpClientOptions o;
  o.control_held = 2000ms;
  RelayDouble relay;
  relay.faults({{"oversizeAfterLogin", true}});
  Client c(relay);
  c.start(o);
  // The relay reads the switch after each login: it is turned off once the third control
  // was cut, and the fourth login, 4 s later, holds.
  ASSERT_GE(relay.wait_count("oversize-sent", 3, 60s).size(), 3u) << "the first three controls cut";
  relay.faults({{"oversizeAfterLogin", false}});
  auto dropped = relay.events("login");
  EXPECT_GE(ms_between(dropped.at(1), dropped.at(2)), 2000 - 20) << "the second wait doubles";
  auto fourth = relay.wait_count("login", 4, 60s);
  ASSERT_GE(fourth.size(), 4u) << "the fourth login";
  EXPECT_GE(ms_between(dropped[2], fourth[3]), 4000 - 20);
  ASSERT_TRUE(wait_for([&] { return c.client->proxy_state() == ProxyState::running; })) << "the fourth login's proxy";
  ASSERT_EQ(relay.events("login").size(), 4u) << "the fault was switched off too late";
  std::this_thread::sleep_for(o.control_held + 500ms);  // a lower bound only: longer holds too
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  relay.drop();
  auto lost = relay.wait_event("relay-dropped", 0, 30s);
  ASSERT_FALSE(lost.is_null()) << "the drop";
  auto logins = relay.wait_count("login", 5, 60s);
  ASSERT_GE(logins.size(), 5u) << "the login after the drop";
  // Doubling on would wait 8 s.
  EXPECT_GE(logins[4]["t"].get<std::int64_t>() - before, 1000 - 20);
  EXPECT_LE(ms_between(lost, logins[4]), 1000 * 1.1 + 2000);
}

// A server that asks for work connections again and again and never starts one: the
// client opens only a few, and each gives up at its time limit.
TEST(FrpExchange, WorkConnectionsWaitingForTheServerAreFewAndTimeLimited) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  relay.faults({{"reqWorkConnBurst", 500}});
  Client c(relay);
  FrpClientOptions o;
  o.work_conn_wait = 3s;
  c.start(o);
  ASSERT_EQ(relay.wait_count("req-work-conn", 501).size(), 501u);  // the pool's one, then the burst
  ASSERT_GE(relay.wait_count("work-conn", 32).size(), 32u);
  EXPECT_LE(c.client->work_conns_waiting(), 32u);
  ASSERT_TRUE(wait_for([&] { return c.client->work_conns_waiting() == 0; })) << "the waits never ran out";
  EXPECT_EQ(relay.events("work-conn").size(), 32u);
  EXPECT_TRUE(relay.events("work-conn-rejected").empty());
  EXPECT_EQ(relay.events("login").size(), 1u);  // the control stayed up throughout
}

// The work connection that the server asked for in advance ends at its time limit, while
// the server still holds it in its pool: the next visitor still gets through.
TEST(FrpExchange, AVisitorGetsThroughAfterTheAdvanceWorkConnectionTimedOut) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  Client c(relay);
  FrpClientOptions o;
  o.work_conn_wait = 2s;
  c.start(o);
  ASSERT_FALSE(relay.wait_event("proxy-registered").is_null());
  ASSERT_EQ(relay.wait_count("work-conn", 1).size(), 1u) << "the pool's work connection";
  ASSERT_TRUE(wait_for([&] { return c.client->work_conns_waiting() == 0; })) << "the wait never ran out";
  // The stream's reset travels to the relay after the wait ended.
  std::this_thread::sleep_for(500ms);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), c.config.remote_port));
  const std::string hello = "hello through the relay";
  asio::write(s, asio::buffer(hello));
  std::string echoed(hello.size(), '\0');
  boost::system::error_code ec;
  asio::read(s, asio::buffer(echoed), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(echoed, hello);
  EXPECT_EQ(c.work_conns, 1);
  // The relay's events reach the test on a channel of their own, which may come after the echo.
  EXPECT_EQ(relay.wait_count("visitor", 1).size(), 1u) << "the relay never reported the visitor";
  EXPECT_EQ(relay.events("login").size(), 1u);
}

TEST(FrpExchange, KeepAliveOfOneSecondKeepsTheSessionUp) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  relay.faults({{"keepAliveMs", 1000}});
  Client c(relay);
  c.tls.yamux.keepalive_interval = 1s;
  c.start();
  ASSERT_FALSE(relay.wait_event("proxy-registered").is_null());
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(relay.events("login").size(), 1u);
  EXPECT_TRUE(relay.events("relay-session-closed").empty());
  EXPECT_EQ(c.client->proxy_state(), ProxyState::running);
}

// Our writes are whole batches: a batch's last, short segment must leave at once, not wait
// for the relay's delayed acknowledgement of the segment before it (up to 40 ms a picture).
TEST(TlsConnector, RelayConnectionSendsWithoutNagleDelay) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  Client c(relay);
  c.start();
  ASSERT_TRUE(wait_for([&] { return c.client->proxy_state() == ProxyState::running; })) << "the proxy never ran";
  // The relay double is a process of its own, so every socket here whose peer is the relay
  // port is one of the client's connections to it.
  int seen = 0;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* d = readdir(fds)) {
    int fd = std::atoi(d->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (d->d_name[0] == '.' || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != c.config.server_port) continue;
    int nodelay = 0;
    len = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0) << "relay connection on fd " << fd;
    ++seen;
  }
  closedir(fds);
  EXPECT_GE(seen, 1);
}

TEST(TlsConnector, ClassifiesFailures) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  struct Case {
    const char* what;
    Json faults;
    std::function<void(Client&)> edit;
    std::string reason;
  } cases[] = {
      {"good", Json::object(), nullptr, "tunnel-connected"},
      {"other CA's leaf", {{"relayCert", "other-ca"}}, nullptr, "tls-certificate-invalid"},
      {"pinned to another CA", Json::object(), [&](Client& c) { c.config.trusted_ca_pem = relay.read_ca("other-ca.pem"); }, "tls-certificate-invalid"},
      {"wrong name", {{"relayCert", "wrong-name"}}, nullptr, "tls-hostname-mismatch"},
      {"expected name differs", Json::object(), [](Client& c) { c.config.tls_server_name = "other.test"; }, "tls-hostname-mismatch"},
      {"IP literal in the certificate", Json::object(), [](Client& c) { c.config.tls_server_name = "127.0.0.1"; }, "tunnel-connected"},
      {"IP literal not in it", Json::object(), [](Client& c) { c.config.tls_server_name = "127.0.0.2"; }, "tls-hostname-mismatch"},
      {"closed port", Json::object(), [](Client& c) { c.config.server_port = free_port(); }, "tcp-refused"},
  };
  for (auto& cs : cases) {
    relay.faults({{"relayCert", ""}});
    if (!cs.faults.empty()) relay.faults(cs.faults);
    Client c(relay);
    if (cs.edit) cs.edit(c);
    std::string r = c.open_once();
    EXPECT_EQ(c.diag->reason(), cs.reason) << cs.what << ": " << r;
  }
}

TEST(TlsConnector, DnsFailureAndSilentServer) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  {
    Client c(relay);
    std::promise<std::string> p;
    asio::co_spawn(c.strand, [&]() -> kit::awaitable<void> {
      Resolver none = [](std::string, std::uint16_t) -> kit::awaitable<kit::Result<Endpoints>> { co_return kit::fail("no such name"); };
      TlsConnector conn(c.strand, c.config, c.diag, none);
      auto r = co_await conn.open();
      p.set_value(r ? "ok" : r.error());
    }, asio::detached);
    EXPECT_EQ(p.get_future().get(), "dns-failed");
  }
  relay.faults({{"silent", true}});
  Client c(relay);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.open_once(), "tls-timeout");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 4.9);
  EXPECT_LE(s, 5.5 + 2.0);  // 5 s, with room for a busy machine
}

TEST(FrpExchange, RejectedProxyIsReportedAndTheControlStays) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  relay.faults({{"rejectProxy", true}});
  Client c(relay);
  c.start();
  ASSERT_FALSE(relay.wait_event("proxy-rejected").is_null());
  ASSERT_TRUE(wait_for([&] { return c.client->proxy_state() == ProxyState::start_error; }));
  EXPECT_TRUE(relay.events("control-closed").empty());
  EXPECT_EQ(relay.events("login").size(), 1u);
}

TEST(FrpExchange, StopEndsAConnectionAttemptAtOnce) {
  NEED_RELAY_DOUBLE();
  RelayDouble relay;
  relay.faults({{"silent", true}});
  Client c(relay);
  c.start();
  ASSERT_FALSE(relay.wait_event("relay-silent").is_null());
  auto t0 = std::chrono::steady_clock::now();
  c.client->stop();
  ASSERT_TRUE(wait_for([&] { return c.client->done(); }));
  // Far below the attempt's own 5 s limit, even on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}
