// Data-channel throughput of our WebRTC owner on loopback, both ways, against
// libdatachannel's Node binding (tests/webrtc/peer.js; npm ci there first), with
// 60,000-byte messages (the tunnel's largest frame), and this process's CPU per MB.
// Run it in a network namespace of its own:
//   unshare -n bash -c 'ip link set lo up; build/bench/webrtc_bench [megabytes]'
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "rig.hpp"

namespace {

using namespace lk::test;
constexpr std::size_t message = 60000;
constexpr std::size_t ceiling = 8 << 20;   // send only below this much buffered
constexpr std::size_t low_mark = 4 << 20;  // and wait for the fall to this

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

struct Figure {
  double seconds, cpu;
};

void print(const char* way, std::size_t count, Figure f) {
  double mb = count * message / 1e6;
  std::printf("%-14s %6zu x %zu B  %7.1f MB/s  %6.2f ms CPU/MB  (%.2f s)\n", way, count, message, mb / f.seconds,
              f.cpu * 1000 / mb, f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 120;
  std::size_t count = megabytes * 1000000 / message;
  Runtime rt;
  LinePeer peer({"node", std::string(LK_WEBRTC_TEST_DIR) + "/peer.js"});
  Session s(rt.io, peer);
  if (!s.connect()) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }
  s.with([](Seen& x) { x.keep_messages = false; });
  auto* ch = s.with([](Seen& x) { return &*x.channel; });
  (void)ch->set_buffered_amount_low_threshold(low_mark);

  // Host to peer, paced by the buffered amount as the tunnel's sender is.
  peer.send({{"cmd", "expect"}, {"count", count}});
  std::vector<std::uint8_t> msg(message, 0x5a);
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu_seconds();
  for (std::size_t k = 0; k < count; ++k) {
    while (ch->buffered_amount().value() >= ceiling) {
      int lows = s.with([](Seen& x) { return x.buffered_lows; });
      s.wait([&](const Seen& x) { return x.buffered_lows > lows || ch->buffered_amount().value() < ceiling; },
             std::chrono::seconds(1));
    }
    if (!ch->send(msg)) {
      std::fprintf(stderr, "send failed\n");
      return 1;
    }
  }
  if (!peer.take_event("received", std::chrono::seconds(300))) {
    std::fprintf(stderr, "the peer did not receive everything\n");
    return 1;
  }
  print("host -> peer", count, {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                                cpu_seconds() - c0});

  // Peer to host: the peer queues everything at once; the host only receives.
  t0 = std::chrono::steady_clock::now();
  c0 = cpu_seconds();
  peer.send({{"cmd", "send"}, {"size", message}, {"count", count}});
  if (!s.wait([&](const Seen& x) { return x.messages.size() == count; }, std::chrono::seconds(300))) {
    std::fprintf(stderr, "the host did not receive everything\n");
    return 1;
  }
  print("peer -> host", count, {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                                cpu_seconds() - c0});
  return 0;
}
