// The senders that put frames on the data channel, over a channel whose buffered amount
// the test sets, and the relay's ICE servers in the library's form.
#include <gtest/gtest.h>

#include <string>

#include "back_pressure.hpp"
#include "fake_channel.hpp"
#include "kit/json.hpp"
#include "tunnel_pc.hpp"

namespace {

using namespace larkspire_tunnel;
using lk::test::fake_into;
using Json = kit::json::Json;

constexpr std::size_t kHigh = kSendCeiling;  // at the ceiling: nothing goes out

frames::Bytes frame(std::uint8_t type, std::uint32_t id, const std::string& text) {
  return frames::encode(type, id, text);
}

std::string describe(const frames::Bytes& f) {
  auto p = frames::parse(f);
  return std::to_string(p->type) + "/" + std::to_string(p->stream_id) + ":" +
         std::string(p->payload.begin(), p->payload.end());
}

std::vector<std::string> describe(const std::vector<frames::Bytes>& fs) {
  std::vector<std::string> out;
  for (auto& f : fs) out.push_back(describe(f));
  return out;
}

// Runs the loop until `done` holds; the count of turns bounds it, not a clock.
template <class F>
bool run_until(kit::asio::io_context& io, F done) {
  for (int i = 0; i < 20000 && !done(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(ToLdcIce, Table) {
  struct Case {
    const char* servers;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"([{"urls":"stun:s.example:3478"}])", {"stun:s.example:3478"}},
      {R"([{"username":"u"}])", {}},
      {R"([{"urls":["stun:a:1?transport=tcp","turns:b:5349","ftp:x",7]}])", {"stun:a:1", "turns::@b:5349"}},
      {R"([{"urls":"turn:t:3478?transport=tcp","username":"a b:c@d","credential":"p"}])",
       {"turn:a%20b%3Ac%40d:p@t:3478?transport=tcp"}},
      {R"([{"urls":"turn:t:3478?transport=udp","username":"u","credential":5}])", {"turn:u:@t:3478"}},
      {R"([{"urls":"STUN:x"},{"urls":["stun:one"]},{"urls":"turn:two","username":"ü~-._"}])",
       {"stun:one", "turn:%C3%BC~-._:@two"}},
      {R"({"urls":"stun:not-a-list"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_ldc_ice(kit::json::parse(c.servers)), c.want) << c.servers;
}

TEST(BpSender, KeepsOrderAndRetriesWithoutALowEvent) {
  kit::asio::io_context io;
  auto slot = std::make_shared<DcSlot>();
  auto ch = fake_into(*slot);
  BpSender s(slot, io.get_executor());

  ch->amount = kHigh;
  s.send(frame(frames::WS_MSG_TEXT, 1, "a"));
  s.send(frame(frames::WS_MSG_TEXT, 1, "b"));
  EXPECT_TRUE(ch->taken().empty());
  EXPECT_EQ(s.queued(), 2u);
  EXPECT_EQ(ch->thresholds, std::vector<std::size_t>{kLowThreshold});

  // The amount falls below the ceiling but the channel reports nothing: the next frame
  // goes out behind the waiting ones, not ahead of them.
  ch->amount = kHigh - 1;
  s.send(frame(frames::WS_MSG_TEXT, 1, "c"));
  EXPECT_EQ(describe(ch->taken()), (std::vector<std::string>{"17/1:a", "17/1:b", "17/1:c"}));
  EXPECT_EQ(s.sent_bytes(), 18u);

  // Frames left waiting go out on the retry timer alone.
  ch->amount = kHigh;
  s.send(frame(frames::WS_MSG_BIN, 2, "d"));
  ch->amount = 0;
  ASSERT_TRUE(run_until(io, [&] { return s.queued() == 0; }));
  EXPECT_EQ(describe(ch->taken()).back(), "18/2:d");

  s.reset_sent_bytes();
  EXPECT_EQ(s.sent_bytes(), 0u);
}

TEST(BpSender, OverflowClosesTheOldestStreamWhole) {
  kit::asio::io_context io;
  auto slot = std::make_shared<DcSlot>();
  auto ch = fake_into(*slot);
  BpSender s(slot, io.get_executor());
  ch->amount = kHigh;

  // Stream 7's pieces fill the queue, with stream 9's frames among them.
  std::vector<std::string> nine;
  for (std::size_t i = 0; i < kQueueLimit; ++i) {
    bool other = i % 100 == 50;
    std::uint32_t id = other ? 9 : 7;
    std::uint8_t type = other ? frames::WS_MSG_TEXT : static_cast<std::uint8_t>(frames::WS_MSG_BIN | frames::kMoreBit);
    EXPECT_FALSE(s.send(frame(type, id, std::to_string(i))));
    if (other) nine.push_back("17/9:" + std::to_string(i));
  }
  EXPECT_EQ(s.queued(), kQueueLimit);
  auto closed = s.send(frame(frames::WS_MSG_BIN, 7, "last"));
  ASSERT_EQ(closed, std::optional<std::uint32_t>(7));
  EXPECT_EQ(s.queued(), nine.size() + 1);

  // Later frames of the closed stream are dropped until it is opened again.
  EXPECT_FALSE(s.send(frame(frames::WS_MSG_BIN, 7, "late")));
  EXPECT_EQ(s.queued(), nine.size() + 1);
  s.send(frame(frames::WS_OPENED, 7, "{}"));
  s.send(frame(frames::WS_MSG_TEXT, 7, "again"));

  ch->amount = 0;
  s.flush();
  auto got = describe(ch->taken());
  auto want = nine;
  want.push_back(R"(19/7:{"code":1006,"reason":"backpressure overflow"})");
  want.push_back("20/7:{}");
  want.push_back("17/7:again");
  EXPECT_EQ(got, want);
}

TEST(BpSender, WithoutAChannelFramesAreDropped) {
  kit::asio::io_context io;
  auto slot = std::make_shared<DcSlot>();
  BpSender s(slot, io.get_executor());
  s.send(frame(frames::WS_MSG_TEXT, 1, "x"));
  EXPECT_EQ(s.queued(), 0u);

  auto ch = fake_into(*slot);
  ch->amount = kHigh;
  s.send(frame(frames::WS_MSG_TEXT, 1, "y"));
  EXPECT_EQ(s.queued(), 1u);
  slot->take();
  ASSERT_TRUE(run_until(io, [&] { return s.queued() == 0; }));
  EXPECT_TRUE(ch->taken().empty());
}

TEST(SendResponseFrames, WaitsForTheLowMarkAndKeepsOrder) {
  kit::asio::io_context io;
  auto slot = std::make_shared<DcSlot>();
  auto ch = fake_into(*slot);
  ch->amount = kHigh;
  bool done = false;
  kit::asio::co_spawn(
      io,
      [&]() -> kit::awaitable<void> {
        BpSender s(slot, co_await kit::asio::this_coro::executor, slot->generation());
        for (const char* t : {"head", "body", "end"}) {
          frames::Bytes f = frame(frames::HTTP_RESP_BODY, 4, t);
          co_await send_response_frames(s, std::move(f));
        }
        done = true;
      },
      kit::asio::detached);
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  // Between the marks: still waiting (a step of 20 ms has passed at least once by now on
  // a quiet machine; on a busy one this only checks less).
  ch->amount = kLowThreshold + 1;
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  EXPECT_TRUE(ch->taken().empty());
  ch->amount = kLowThreshold - 1;
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  EXPECT_EQ(describe(ch->taken()), (std::vector<std::string>{"4/4:head", "4/4:body", "4/4:end"}));
}

TEST(SendResponseFrames, NeverWritesIntoTheNextVisitorsChannel) {
  kit::asio::io_context io;
  auto slot = std::make_shared<DcSlot>();
  auto first = fake_into(*slot);
  first->amount = kHigh;
  bool done = false;
  kit::asio::co_spawn(
      io,
      [&]() -> kit::awaitable<void> {
        BpSender s(slot, co_await kit::asio::this_coro::executor, slot->generation());
        frames::Bytes f = frame(frames::HTTP_RESP, 3, "{}");
        co_await send_response_frames(s, std::move(f));
        f = frame(frames::HTTP_RESP_END, 3, "");
        co_await send_response_frames(s, std::move(f));
        done = true;
      },
      kit::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  auto second = fake_into(*slot);  // a new visitor's channel, empty buffer
  EXPECT_TRUE(first->closed);
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  EXPECT_TRUE(first->taken().empty());
  EXPECT_TRUE(second->taken().empty());
}

}  // namespace
