// A picture's round trip through the relay: a visitor on the proxy's public port sends a
// one-byte request and reads its 420 KB answer (the size of a 1080p JPEG picture, of which
// the viewer keeps one in flight), through the relay double (frp over TLS and yamux on
// loopback) and the client, to a local service behind it. One request at a time, so every
// millisecond a picture's bytes wait anywhere on the way shows in the figure. Prints p50,
// p95 and the mean for our bridge (the quorvel-frp-bridge command) beside the relay
// double's reference client (the genuine Go yamux client), the two alternating.
//   frp_bridge_rtt_bench [REQUESTS] [ROUNDS]   (200, 2; inside `unshare -n`, lo up)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

constexpr std::size_t kAnswer = 420 * 1000;

// Answers every byte it reads with kAnswer bytes.
void answer_pictures(tcp::socket& s) {
  boost::system::error_code e;
  s.set_option(tcp::no_delay(true), e);
  std::vector<char> picture(kAnswer, 'p');
  char request[64];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(request), e);
    if (e) break;
    for (std::size_t i = 0; i < n && !e; ++i) asio::write(s, asio::buffer(picture), e);
    if (e) break;
  }
}

// Milliseconds per round trip, `count` of them after a few untimed ones; empty on a failure.
std::vector<double> round_trips(int port, int count) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return {};
  s.set_option(tcp::no_delay(true), ec);
  std::vector<char> answer(kAnswer);
  std::vector<double> ms;
  for (int i = -10; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    char r = 'r';
    asio::write(s, asio::buffer(&r, 1), ec);
    if (!ec) asio::read(s, asio::buffer(answer), ec);
    if (ec) return {};
    if (i >= 0) ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return ms;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string refclient = frp_bench::reference_client();
  if (refclient.empty()) {
    std::puts("no relay double in this build (no Go)");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  RelayDouble relay;
  frp_bench::LoopbackService pictures(answer_pictures);
  std::string forward = "127.0.0.1:" + std::to_string(pictures.port());
  char dir[] = "/tmp/frp-rtt-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;

  std::printf("one 1-byte request and its %zu-byte answer at a time, %d per run, loopback, TLS + yamux through the "
              "relay double\n",
              kAnswer, requests);
  for (int round = 1; round <= rounds; ++round) {
    for (int kind = 0; kind < 2; ++kind) {
      auto started = frp_bench::start_client(relay, kind == 0, LK_BRIDGE_CLI, refclient,
                                             "rtt-" + std::to_string(round) + "-" + std::to_string(kind), forward, dir);
      if (!started) {
        std::printf("%s: the proxy never came up\n", kind == 0 ? "ours" : "reference");
        return 1;
      }
      const char* name = started->name.c_str();
      int remote = started->remote;
      frp_bench::Child c = started->child;
      auto ms = round_trips(remote, requests);
      if (ms.empty()) {
        std::printf("round %d  %-28s a round trip failed\n", round, name);
      } else {
        double mean = 0;
        for (double m : ms) mean += m;
        mean /= double(ms.size());
        std::printf("round %d  %-28s round trip p50 %6.2f ms, p95 %6.2f ms, mean %6.2f ms\n", round, name,
                    quantile(ms, 0.5), quantile(ms, 0.95), mean);
      }
      std::fflush(stdout);
      close(c.stdin_fd);  // ends the reference client
      if (kind == 0) kill(c.pid, SIGTERM);
      int status = 0;
      waitpid(c.pid, &status, 0);
    }
  }
  std::string rm = std::string("rm -rf ") + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
