// Our owner against libdatachannel's Node binding on loopback: the peer makes the offer
// and opens the channel, as a browser does towards the host.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kit/log.hpp"
#include "rig.hpp"
#include "webrtc/library.hpp"

namespace lk::test {
namespace {

using webrtc::PeerState;

std::vector<std::string> node_peer() {
  std::string dir = LK_WEBRTC_TEST_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/node-datachannel"))
    ADD_FAILURE() << "node-datachannel is missing: npm ci in " << dir;
  return {"node", dir + "/peer.js"};
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seq = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seq + i);
  return v;
}

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The count once it has held still for a quarter of a second: a thread of the library
// that rtcCleanup let go may still be on its way out.
std::size_t settled(const char* dir) {
  std::size_t last = entries(dir);
  for (int polls = 0, still = 0; polls < 400 && still < 5; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::size_t now = entries(dir);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

TEST(WebRtcNodePeer, LargestMessageEchoesWholeAndOneByteMoreIsRefused) {
  Runtime rt;
  LinePeer peer(node_peer());
  Session s(rt.io, peer);
  ASSERT_TRUE(s.connect());
  peer.send({{"cmd", "echo"}});
  ASSERT_TRUE(s.wait([](const Seen& x) { return x.reached(PeerState::connected); }));

  auto* ch = s.with([](Seen& x) { return &*x.channel; });
  EXPECT_EQ(ch->label(), "tunnel");
  auto big = pattern(webrtc::max_message_size, 7);
  ASSERT_TRUE(ch->send(big));
  ASSERT_TRUE(s.wait([](const Seen& x) { return x.messages.size() == 1; }));
  EXPECT_TRUE(s.with([&](Seen& x) { return x.messages[0] == big; }));

  auto too_big = pattern(webrtc::max_message_size + 1);
  auto refused = ch->send(too_big);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("65537"), std::string::npos) << refused.error();
  // The refusal left the channel as it was: the next message still goes through.
  ASSERT_TRUE(ch->send(pattern(10)));
  ASSERT_TRUE(s.wait([](const Seen& x) { return x.messages.size() == 2; }));
  EXPECT_EQ(s.with([](Seen& x) { return x.messages[1].size(); }), 10u);

  auto pair = s.pc().selected_candidate_pair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_NE(pair->local.find("127.0.0.1"), std::string::npos) << pair->local;
  EXPECT_NE(pair->remote.find("127.0.0.1"), std::string::npos) << pair->remote;
}

TEST(WebRtcNodePeer, PeerSendsTheLargestMessageWhole) {
  Runtime rt;
  LinePeer peer(node_peer());
  Session s(rt.io, peer);
  ASSERT_TRUE(s.connect());
  peer.send({{"cmd", "send"}, {"size", webrtc::max_message_size}, {"count", 3}});
  ASSERT_TRUE(s.wait([](const Seen& x) { return x.messages.size() == 3; }));
  for (unsigned k = 0; k < 3; ++k)
    EXPECT_TRUE(s.with([&](Seen& x) { return x.messages[k] == pattern(webrtc::max_message_size, k); })) << k;
}

TEST(WebRtcNodePeer, BufferedAmountLowFiresOnceTheBacklogDrains) {
  Runtime rt;
  LinePeer peer(node_peer());
  Session s(rt.io, peer);
  ASSERT_TRUE(s.connect());
  auto* ch = s.with([](Seen& x) { return &*x.channel; });
  constexpr std::size_t threshold = 1 << 20;
  ASSERT_TRUE(ch->set_buffered_amount_low_threshold(threshold));
  // The library takes every message at once and buffers it: 300 x 60,000 bytes is far
  // more than loopback drains while we send.
  std::size_t peak = 0;
  auto msg = pattern(60000);
  for (int k = 0; k < 300; ++k) {
    ASSERT_TRUE(ch->send(msg)) << k;
    peak = std::max(peak, ch->buffered_amount().value());
  }
  EXPECT_GT(peak, threshold);
  // The event fires on a fall to the threshold; one that came while we were still sending
  // does not count: a later one must come once the amount is down.
  int before = s.with([](Seen& x) { return x.buffered_lows; });
  ASSERT_TRUE(s.wait([&](const Seen& x) {
    return x.buffered_lows > before && ch->buffered_amount().value() <= threshold;
  }));
  // Everything sent arrives: the peer reports each message.
  for (int k = 0; k < 300; ++k) ASSERT_TRUE(peer.take_event("message")) << k;
}

TEST(WebRtcNodePeer, PeerClosingReachesTheClosedCallback) {
  for (std::string how : {"close_channel", "close_peer"}) {
    SCOPED_TRACE(how);
    Runtime rt;
    LinePeer peer(node_peer());
    Session s(rt.io, peer);
    ASSERT_TRUE(s.connect());
    peer.send({{"cmd", how}});
    ASSERT_TRUE(s.wait([](const Seen& x) { return x.closes >= 1; }));
    EXPECT_FALSE(s.with([](Seen& x) { return x.channel->is_open(); }));
  }
}

// The fingerprint binds the DTLS certificate to the signaled description: a changed
// digit must fail the connection, whichever side's description carries it. A changed
// offer is checked by our side, a changed answer by the peer's.
TEST(WebRtcNodePeer, TamperedFingerprintFailsTheConnection) {
  for (bool offer : {true, false}) {
    SCOPED_TRACE(offer ? "offer" : "answer");
    Runtime rt;
    LinePeer peer(node_peer());
    Session s(rt.io, peer, /*tamper_answer=*/!offer);
    EXPECT_FALSE(s.connect(/*tamper_offer=*/offer));
    ASSERT_TRUE(s.wait([](const Seen& x) { return x.reached(PeerState::failed) || x.reached(PeerState::closed); }));
    EXPECT_FALSE(s.with([](Seen& x) { return x.reached(PeerState::connected) || x.channel.has_value(); }));
  }
}

// Each cycle ends with the last library use gone, so rtcCleanup runs and the library's
// threads end: after the first cycle (one-time set-up of the process) nothing may grow.
TEST(WebRtcNodePeer, ConnectCloseCyclesLeakNoThreadOrDescriptor) {
  Runtime rt;
  LinePeer peer(node_peer());
  auto cycle = [&](int k) {
    Session s(rt.io, peer);
    ASSERT_TRUE(s.connect()) << k;
    peer.send({{"cmd", "echo"}});
    auto* ch = s.with([](Seen& x) { return &*x.channel; });
    ASSERT_TRUE(ch->send(pattern(1000, k)));
    ASSERT_TRUE(s.wait([](const Seen& x) { return x.messages.size() == 1; })) << k;
    s.drop();
    EXPECT_EQ(webrtc::LibraryUse::count(), 0u);
  };
  cycle(0);
  std::size_t threads = settled("/proc/self/task"), fds = settled("/proc/self/fd");
  for (int k = 1; k <= 25; ++k) {
    cycle(k);
    if (HasFatalFailure()) return;
  }
  EXPECT_LE(settled("/proc/self/task"), threads);
  EXPECT_LE(settled("/proc/self/fd"), fds);
}

// The library's records reach the facade under its own target, at the facade's levels.
std::vector<std::pair<kit::log::Level, std::string>> g_records;
std::mutex g_records_mutex;

class CaptureLogger : public kit::log::Logger {
 public:
  explicit CaptureLogger(kit::log::Filter f) : filter_(f) {}
  bool enabled(kit::log::Level l, std::string_view target) const override { return filter_.enabled(l, target); }
  void write(const kit::log::Record& r) override {
    std::lock_guard lk(g_records_mutex);
    g_records.emplace_back(r.level, std::string(r.target));
  }

 private:
  kit::log::Filter filter_;
};

TEST(WebRtcNodePeer, LibraryLogGoesThroughTheFacadeAtItsLevel) {
  ASSERT_TRUE(kit::log::install(std::make_unique<CaptureLogger>(kit::log::Filter::parse("warn,larkspire_tunnel=debug"))));
  {
    Runtime rt;
    LinePeer peer(node_peer());
    Session s(rt.io, peer);
    ASSERT_TRUE(s.connect());
  }
  std::lock_guard lk(g_records_mutex);
  std::size_t from_library = 0;
  for (auto& [level, target] : g_records) {
    if (target != webrtc::library_log_target) continue;
    ++from_library;
    EXPECT_NE(level, kit::log::Level::trace);  // the library was set to debug, not verbose
  }
  EXPECT_GT(from_library, 0u);
}

}  // namespace
}  // namespace lk::test
