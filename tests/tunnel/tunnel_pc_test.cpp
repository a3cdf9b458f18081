// The tunnel's peer connection against libdatachannel's Node binding as the visitor: the
// answer and candidates it reports, the channel it puts in the slot, frames both ways,
// a second channel replacing the first, and the end of a dropped connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "back_pressure.hpp"
#include "line_peer.hpp"
#include "rig.hpp"
#include "tunnel_pc.hpp"

namespace {

using namespace larkspire_tunnel;
using lk::test::LinePeer;

std::vector<std::string> node_peer() {
  std::string dir = LK_WEBRTC_TEST_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/node-datachannel"))
    ADD_FAILURE() << "node-datachannel is missing: npm ci in " << dir;
  return {"node", dir + "/peer.js"};
}

struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PcEvent> pc;
  std::vector<DcEvent> dc;
  template <class F>
  bool wait(F pred) {
    std::unique_lock lk(mutex);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return pred(*this); });
  }
  std::size_t count_dc(auto pred) {
    std::size_t n = 0;
    for (auto& e : dc)
      if (pred(e)) ++n;
    return n;
  }
};

template <class T>
bool is(const DcEvent& e) {
  return std::holds_alternative<T>(e.what);
}

class TunnelPcTest : public ::testing::Test {
 protected:
  std::optional<TunnelPc> make(LinePeer& peer) {
    auto pc = TunnelPc::create(
        rt_.io.get_executor(), {.ice_servers = {}, .bind_address = "127.0.0.1"},
        [this, &peer](PcEvent e) {
          if (auto* d = std::get_if<pc_event::LocalDescription>(&e)) peer.send({{"type", d->type}, {"sdp", d->sdp}});
          if (auto* c = std::get_if<pc_event::LocalCandidate>(&e))
            peer.send({{"type", "candidate"}, {"candidate", c->candidate}, {"mid", c->mid}});
          std::lock_guard lk(seen_.mutex);
          seen_.pc.push_back(std::move(e));
          seen_.cv.notify_all();
        },
        [this](DcEvent e) {
          std::lock_guard lk(seen_.mutex);
          seen_.dc.push_back(std::move(e));
          seen_.cv.notify_all();
        },
        slot_);
    if (!pc) {
      ADD_FAILURE() << pc.error();
      return std::nullopt;
    }
    return std::move(pc.value());
  }

  // The visitor's offer applied and its candidates passed on until the channel is open.
  bool connect(LinePeer& peer, TunnelPc& pc) {
    peer.send({{"cmd", "offer"}, {"label", "tunnel"}});
    auto offer = peer.take([](const nlohmann::json& j) { return j.value("type", "") == "offer"; });
    if (!offer) return false;
    auto st = pc.set_remote_offer(offer->at("sdp").get<std::string>());
    EXPECT_TRUE(st) << st.error();
    for (int i = 0; i < 100; ++i) {
      auto line = peer.take([](const nlohmann::json& j) {
        return j.value("type", "") == "candidate" || j.value("event", "") == "open";
      });
      if (!line) return false;
      if (line->value("event", "") == "open") break;
      (void)pc.add_remote_candidate(line->at("candidate").get<std::string>(), line->at("mid").get<std::string>());
    }
    return seen_.wait([](Seen& s) { return s.count_dc(is<dc_event::Open>) > 0; });
  }

  // Runs `f` on the run time and waits for it: the sender lives there.
  template <class F>
  void on_loop(F f) {
    std::promise<void> done;
    kit::asio::post(rt_.io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  lk::test::Runtime rt_;
  DcSlotPtr slot_ = std::make_shared<DcSlot>();
  Seen seen_;
};

TEST_F(TunnelPcTest, AnswersCarriesFramesAndTakesTheNewestChannel) {
  LinePeer peer(node_peer());
  auto pc = make(peer);
  ASSERT_TRUE(pc);
  ASSERT_TRUE(connect(peer, *pc));
  {
    std::lock_guard lk(seen_.mutex);
    ASSERT_FALSE(seen_.pc.empty());
    EXPECT_TRUE(std::holds_alternative<pc_event::LocalDescription>(seen_.pc.front()));
    EXPECT_EQ(std::get<pc_event::LocalDescription>(seen_.pc.front()).type, "answer");
    for (auto& e : seen_.pc) {
      if (auto* c = std::get_if<pc_event::LocalCandidate>(&e)) {
        EXPECT_FALSE(c->candidate.empty());
      }
    }
  }
  std::uint64_t first = slot_->generation();
  ASSERT_GE(first, 1u);
  ASSERT_TRUE(slot_->has_channel());
  ASSERT_TRUE(seen_.wait([&](Seen& s) {
    return s.count_dc([&](const DcEvent& e) { return is<dc_event::Open>(e) && e.generation == first; }) > 0;
  }));
  auto pair = pc->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->first.empty());
  EXPECT_FALSE(pair->second.empty());

  // Host to visitor through the main loop's sender, in order.
  std::optional<BpSender> sender;
  on_loop([&] {
    sender.emplace(slot_, rt_.io.get_executor());
    for (std::size_t n : {10, 60'000, 20}) sender->send(frames::encode(frames::WS_MSG_BIN, 1, std::string(n - 5, 'x')));
  });
  for (int n : {10, 60'000, 20}) {
    auto m = peer.take_event("message");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("size").get<int>(), n);
  }
  on_loop([&] { EXPECT_EQ(sender->sent_bytes(), 60'030u); });

  // Visitor to host.
  peer.send({{"cmd", "send"}, {"size", 300}, {"count", 3}});
  ASSERT_TRUE(seen_.wait([](Seen& s) { return s.count_dc(is<dc_event::Message>) == 3; }));
  {
    std::lock_guard lk(seen_.mutex);
    int seq = 0;
    for (auto& e : seen_.dc)
      if (auto* m = std::get_if<dc_event::Message>(&e.what)) {
        ASSERT_EQ(m->bytes.size(), 300u);
        EXPECT_EQ(m->bytes[0], seq++);
        EXPECT_EQ(e.generation, first);
      }
  }

  // A second channel from the visitor replaces the first, which is closed.
  peer.send({{"cmd", "channel"}, {"label", "second"}});
  ASSERT_TRUE(seen_.wait([&](Seen& s) {
    return s.count_dc([&](const DcEvent& e) { return is<dc_event::Open>(e) && e.generation > first; }) > 0;
  }));
  EXPECT_GT(slot_->generation(), first);
  auto closed = peer.take([](const nlohmann::json& j) { return j.value("event", "") == "closed"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->value("label", ""), "tunnel");
  peer.send({{"cmd", "send"}, {"size", 40}, {"count", 1}});
  ASSERT_TRUE(seen_.wait([&](Seen& s) {
    return s.count_dc([&](const DcEvent& e) { return is<dc_event::Message>(e) && e.generation > first; }) == 1;
  }));

  // Dropped: its channel leaves the slot and the visitor sees it close.
  on_loop([&] { sender.reset(); });
  pc.reset();
  EXPECT_FALSE(slot_->has_channel());
  auto gone = peer.take([](const nlohmann::json& j) {
    return j.value("event", "") == "closed" || j.value("state", "") == "closed" || j.value("state", "") == "disconnected";
  });
  EXPECT_TRUE(gone);
}

TEST_F(TunnelPcTest, RefusesWhatIsNotAnOffer) {
  LinePeer peer(node_peer());
  auto pc = make(peer);
  ASSERT_TRUE(pc);
  for (const char* bad : {"", "hello", "v=0\r\nnot a line\r\n"}) {
    auto st = pc->set_remote_offer(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().starts_with("SDP 解析失败")) << st.error();
  }
  EXPECT_FALSE(pc->selected_candidate_pair());
}

}  // namespace
