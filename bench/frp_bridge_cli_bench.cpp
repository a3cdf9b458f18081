// Relay throughput of our bridge (the quorvel-frp-bridge command, through the C
// interface) beside the relay double's reference client (the genuine Go yamux client) on
// the same path in the same run: visitors on the proxy's public port, the relay double
// (frp over TLS and yamux on loopback), the client, and an echo server behind it. Bulk
// goes both ways at once; prints MB/s (both directions together) and the client process's
// CPU seconds per GB moved, for 1 stream and then 8.
//   frp_bridge_cli_bench [MIB_EACH_WAY] [ROUNDS]   (inside `unshare -n`, lo up)
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "frp_bench_client.hpp"
#include "frp_client_process.hpp"
#include "loopback_service.hpp"
#include "relay_double.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using frp_bench::Child;
using frp_bench::cpu_seconds;
using frp_bench::spawn;
using frp_bench::wait_ready;

// Every connection's bytes straight back.
void echo(tcp::socket& s) {
  std::vector<char> buf(65536);
  boost::system::error_code e;
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), e);
    if (e) break;
    asio::write(s, asio::buffer(buf.data(), n), e);
    if (e) break;
  }
}

// `streams` visitors, each sending `bytes` and reading them back at the same time.
double run_visitors(int port, int streams, std::size_t bytes) {
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> ok{true};
  std::vector<std::thread> visitors;
  for (int v = 0; v < streams; ++v) {
    visitors.emplace_back([&] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
      std::thread writer([&] {
        std::vector<char> chunk(65536, 'b');
        boost::system::error_code ec;
        for (std::size_t off = 0; off < bytes && !ec; off += chunk.size()) asio::write(s, asio::buffer(chunk), ec);
      });
      std::vector<char> got(65536);
      std::size_t off = 0;
      boost::system::error_code ec;
      while (off < bytes && !ec) off += s.read_some(asio::buffer(got), ec);
      if (off < bytes) ok = false;
      writer.join();
    });
  }
  for (auto& t : visitors) t.join();
  if (!ok) std::puts("  (a visitor ended early)");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string refclient = frp_bench::reference_client();
  if (refclient.empty()) {
    std::puts("no relay double in this build (no Go)");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  RelayDouble relay;
  frp_bench::LoopbackService echo_service(echo);
  std::string forward = "127.0.0.1:" + std::to_string(echo_service.port());
  char dir[] = "/tmp/frp-cli-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;

  std::printf("%zu MiB each way per run, loopback, TLS + yamux through the relay double\n", mib);
  for (int round = 1; round <= rounds; ++round) {
    for (int kind = 0; kind < 2; ++kind) {
      auto started = frp_bench::start_client(relay, kind == 0, LK_BRIDGE_CLI, refclient,
                                             "bench-" + std::to_string(round) + "-" + std::to_string(kind), forward, dir);
      if (!started) {
        std::printf("%s: the proxy never came up\n", kind == 0 ? "ours" : "reference");
        return 1;
      }
      const char* name = started->name.c_str();
      int remote = started->remote;
      frp_bench::Child c = started->child;
      for (int streams : {1, 8}) {
        std::size_t each = (mib << 20) / static_cast<std::size_t>(streams);
        double cpu0 = cpu_seconds(c.pid);
        double secs = run_visitors(remote, streams, each);
        double cpu = cpu_seconds(c.pid) - cpu0;
        double moved = 2.0 * double(each) * streams;  // both directions through the client
        std::printf("round %d  %-28s %d stream%s: %7.1f MB/s (both ways), %5.2f CPU-s per GB, %.2f s\n", round, name,
                    streams, streams == 1 ? " " : "s", moved / secs / 1e6, cpu / (moved / 1e9), secs);
        std::fflush(stdout);
      }
      auto t0 = std::chrono::steady_clock::now();
      close(c.stdin_fd);  // ends the reference client
      if (kind == 0) kill(c.pid, SIGTERM);  // ours: stop, then release
      int status = 0;
      waitpid(c.pid, &status, 0);
      if (kind == 0)
        std::printf("round %d  %-28s stop and release: exit %d after %.0f ms\n", round, name, WEXITSTATUS(status),
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::string rm = std::string("rm -rf ") + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
