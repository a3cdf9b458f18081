// Throughput of the relay bridge's frp client through the relay double: visitors on the
// proxy port send bytes that an echo on our side returns; prints MiB/s per direction.
//   frp_bridge_bench [STREAMS] [MIB_PER_STREAM]   (run inside `unshare -n`, lo up)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio.hpp>

#include "frp_client.hpp"
#include "relay_double.hpp"
#include "tls_connector.hpp"

using namespace quorvel::frp;
namespace asio = boost::asio;
using asio::ip::tcp;

int main(int argc, char** argv) {
  int streams = argc > 1 ? std::atoi(argv[1]) : 8;
  std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  if (RelayDouble::program().empty()) {
    std::puts("no relay double in this build");
    return 1;
  }
  RelayDouble relay;
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  auto work = asio::make_work_guard(io);
  BridgeConfig cfg;
  cfg.server_addr = "127.0.0.1";
  cfg.server_port = relay.relay_port();
  cfg.tls_server_name = "relay.test";
  cfg.trusted_ca_pem = relay.read_ca("relay-ca.pem");
  cfg.token = kit::SecretString(relay.token());
  cfg.proxy_name = "bench";
  cfg.remote_port = free_port();
  cfg.lease_expires_at = unix_now() + 600;
  auto diag = std::make_shared<ConnectionDiagnostics>();
  Resolver loopback = [](std::string, std::uint16_t port) -> kit::awaitable<kit::Result<Endpoints>> {
    co_return Endpoints{tcp::endpoint(asio::ip::address_v4::loopback(), port)};
  };
  auto client = std::make_shared<FrpClient>(
      strand, cfg, [&] { return std::make_unique<TlsConnector>(strand, cfg, diag, loopback); },
      [&](std::shared_ptr<yamux::Stream> st, const StartWorkConn&) {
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
      });
  client->start();
  std::thread runner([&] { io.run(); });
  while (client->proxy_state() != ProxyState::running) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const std::size_t bytes = mib << 20;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> visitors;
  for (int v = 0; v < streams; ++v) {
    visitors.emplace_back([&] {
      asio::io_context vio;
      tcp::socket s(vio);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), cfg.remote_port));
      std::thread writer([&] {
        std::vector<char> chunk(65536, 'x');
        for (std::size_t off = 0; off < bytes; off += chunk.size()) asio::write(s, asio::buffer(chunk));
      });
      std::vector<char> got(65536);
      std::size_t off = 0;
      boost::system::error_code ec;
      while (off < bytes && !ec) off += s.read_some(asio::buffer(got), ec);
      writer.join();
    });
  }
  for (auto& t : visitors) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d streams x %zu MiB echoed through TLS+yamux: %.2f s, %.1f MiB/s each way\n", streams, mib, secs,
              double(streams) * double(mib) / secs);
  client->stop();
  work.reset();
  while (!client->done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  io.stop();
  runner.join();
}
