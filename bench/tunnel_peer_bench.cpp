// The tunnel's host side on loopback: frames to the visitor through the peer connection
// and the two back-pressure senders (the main loop's, flushed on the channel's low event
// and its 20 ms retry; the replay task's, which waits for each frame), against
// libdatachannel's Node binding (tests/webrtc/peer.js; npm ci there first); and the HTTP
// replay of the viewer's largest file against the real host server, one at a time and
// eight at once. Prints MB/s and this process's CPU per MB. Run it in a namespace:
//   unshare -rn bash -c 'ip link set lo up; build-cc/bench/tunnel_peer_bench [megabytes]'
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include <boost/asio/use_future.hpp>

#include "back_pressure.hpp"
#include "kit/json.hpp"
#include "larkspire.h"
#include "line_peer.hpp"
#include "local_http.hpp"
#include "rig.hpp"
#include "tunnel_pc.hpp"

namespace {

using namespace larkspire_tunnel;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kFrame = 60'000;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

void print(const char* what, double bytes, double seconds, double cpu, const char* extra = "") {
  double mb = bytes / 1e6;
  std::printf("%-34s %8.1f MB/s  %6.2f ms CPU/MB  (%.1f MB in %.2f s)%s\n", what, mb / seconds, cpu * 1000 / mb, mb,
              seconds, extra);
}

struct Peer {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::function<void()> on_low;
};

bool connect(lk::test::LinePeer& peer, TunnelPc& pc, Peer& st) {
  peer.send({{"cmd", "offer"}, {"label", "tunnel"}});
  auto offer = peer.take([](const nlohmann::json& j) { return j.value("type", "") == "offer"; });
  if (!offer || !pc.set_remote_offer(offer->at("sdp").get<std::string>())) return false;
  for (;;) {
    auto line = peer.take([](const nlohmann::json& j) {
      return j.value("type", "") == "candidate" || j.value("event", "") == "open";
    });
    if (!line) return false;
    if (line->value("event", "") == "open") break;
    (void)pc.add_remote_candidate(line->at("candidate").get<std::string>(), line->at("mid").get<std::string>());
  }
  std::unique_lock lk(st.mutex);
  return st.cv.wait_for(lk, std::chrono::seconds(60), [&] { return st.open; });
}

template <class F>
void on_loop(kit::asio::io_context& io, F f) {
  std::promise<void> done;
  kit::asio::post(io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

std::uint8_t* refuse_all(const std::uint8_t*, std::size_t, std::size_t* out) {
  static const char err[] = "{\"error\":\"x\"}";
  if (!out) return nullptr;
  auto* p = static_cast<std::uint8_t*>(std::malloc(sizeof err - 1));
  std::memcpy(p, err, sizeof err - 1);
  *out = sizeof err - 1;
  return p;
}
void release(std::uint8_t* p, std::size_t) { std::free(p); }

// A channel that takes everything at once: the replay's own cost, not the channel's.
class Sink final : public FrameChannel {
 public:
  kit::Status send(frames::ByteView m) override {
    bytes += m.size();
    return kit::ok();
  }
  kit::Result<std::size_t> buffered_amount() const override { return std::size_t{0}; }
  kit::Status set_low_threshold(std::size_t) override { return kit::ok(); }
  void close() override {}
  std::atomic<std::size_t> bytes{0};
};

void replay_bench(kit::asio::io_context& io) {
  kit::json::Json cfg = {{"port", 0}, {"lan", false}, {"password", "bench-password-1"}, {"fps", 30}};
  if (char* err = lk_start(kit::json::dump(cfg).c_str(), refuse_all, release)) {
    std::fprintf(stderr, "lk_start: %s\n", err);
    return;
  }
  char* st = lk_status();
  auto port = kit::json::parse(st)["port"].get<std::uint16_t>();
  lk_string_free(st);
  for (int parallel : {1, 8}) {
    const int rounds = 200 / parallel;
    auto slot = std::make_shared<DcSlot>();
    auto sink = std::make_unique<Sink>();
    Sink* raw = sink.get();
    slot->store(std::move(sink));
    auto t0 = Clock::now();
    double c0 = cpu_seconds();
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::future<void>> running;
      for (int k = 0; k < parallel; ++k) {
        HttpRequest req;
        req.stream_id = static_cast<std::uint32_t>(k + 1);
        req.path = "/vendor/three.module.js";
        req.headers = sanitize_request_headers(kit::json::Json{{"Host", "outer.example"}}, port);
        running.push_back(kit::asio::co_spawn(io, replay_http_request(std::move(req), port, BpSender(slot, io.get_executor())),
                                              kit::asio::use_future));
      }
      for (auto& f : running) f.get();
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    char extra[64];
    std::snprintf(extra, sizeof extra, "  %.0f requests/s", rounds * parallel / s);
    print(parallel == 1 ? "HTTP replay, one at a time" : "HTTP replay, eight at once", static_cast<double>(raw->bytes), s,
          cpu_seconds() - c0, extra);
  }
  lk_stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 120;
  std::size_t count = megabytes * 1'000'000 / kFrame;
  lk::test::Runtime rt;
  replay_bench(rt.io);

  lk::test::LinePeer peer({"node", std::string(LK_WEBRTC_TEST_DIR) + "/peer.js"});
  auto slot = std::make_shared<DcSlot>();
  Peer st;
  auto pc = TunnelPc::create(
      rt.io.get_executor(), {.ice_servers = {}, .bind_address = "127.0.0.1"},
      [&](PcEvent e) {
        if (auto* d = std::get_if<pc_event::LocalDescription>(&e)) peer.send({{"type", d->type}, {"sdp", d->sdp}});
        if (auto* c = std::get_if<pc_event::LocalCandidate>(&e))
          peer.send({{"type", "candidate"}, {"candidate", c->candidate}, {"mid", c->mid}});
      },
      [&](DcEvent e) {
        std::lock_guard lk(st.mutex);
        if (std::holds_alternative<dc_event::Open>(e.what)) st.open = true;
        if (std::holds_alternative<dc_event::BufferedAmountLow>(e.what) && st.on_low) st.on_low();
        st.cv.notify_all();
      },
      slot);
  if (!pc || !connect(peer, pc.value(), st)) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }
  frames::Bytes frame(kFrame, 0x5a);

  // The main loop's sender: it never waits; a burst of at most the queue's limit, then
  // the next burst once the queue is down to half, as a busy main loop would feed it.
  std::optional<BpSender> main_sender;
  on_loop(rt.io, [&] { main_sender.emplace(slot, rt.io.get_executor()); });
  {
    std::lock_guard lk(st.mutex);
    st.on_low = [&] { main_sender->flush(); };  // on the run time: the sinks run there
  }
  peer.send({{"cmd", "expect"}, {"count", count}});
  auto t0 = Clock::now();
  double c0 = cpu_seconds();
  std::size_t given = 0;
  while (given < count) {
    std::promise<std::size_t> q;
    kit::asio::post(rt.io, [&] {
      while (given < count && main_sender->queued() < kQueueLimit / 2) {
        main_sender->send(frame);
        ++given;
      }
      q.set_value(main_sender->queued());
    });
    if (q.get_future().get() >= kQueueLimit / 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!peer.take_event("received", std::chrono::seconds(300))) {
    std::fprintf(stderr, "the peer did not receive everything\n");
    return 1;
  }
  print("main loop sender -> peer", static_cast<double>(count * kFrame),
        std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - c0);

  // The replay task's sender: each frame awaited before the next.
  peer.send({{"cmd", "expect"}, {"count", count}});
  t0 = Clock::now();
  c0 = cpu_seconds();
  auto task = kit::asio::co_spawn(
      rt.io,
      [&]() -> kit::awaitable<void> {
        BpSender s(slot, co_await kit::asio::this_coro::executor, slot->generation());
        for (std::size_t k = 0; k < count; ++k) {
          frames::Bytes f = frame;
          co_await send_response_frames(s, std::move(f));
        }
      },
      kit::asio::use_future);
  task.get();
  if (!peer.take_event("received", std::chrono::seconds(300))) {
    std::fprintf(stderr, "the peer did not receive everything\n");
    return 1;
  }
  print("replay task sender -> peer", static_cast<double>(count * kFrame),
        std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - c0);

  {
    std::lock_guard lk(st.mutex);
    st.on_low = nullptr;
  }
  on_loop(rt.io, [&] { main_sender.reset(); });
  on_loop(rt.io, [&] { pc = kit::fail("done"); });
  return 0;
}
