#include "send_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <thread>


using namespace lk;
using Clock = std::chrono::steady_clock;
namespace asio = kit::asio;

namespace {

constexpr std::size_t budget = QueuedSocket::byte_budget;

// A socket's sending half that the test steers: each write takes `delay`, or waits
// until `abort` when `stall` is set, and a chosen write fails.
class FakeWriter : public WsWriter {
 public:
  struct Written {
    WsMessage::Kind kind;
    std::string payload;
  };
  std::vector<Written> written;
  Clock::duration delay{0};
  bool stall = false;
  int fail_write = -1;  // index of the write that fails
  int writes = 0;
  int aborts = 0;

  kit::awaitable<kit::error_code> write(const WsMessage& m) override {
    int index = writes++;
    if (aborts) co_return asio::error::broken_pipe;
    timer_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer_->expires_after(stall ? Clock::duration(std::chrono::hours(1)) : delay);
    auto timer = timer_;
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (aborts) co_return asio::error::connection_reset;
    if (index == fail_write) co_return asio::error::broken_pipe;
    written.push_back({m.kind(), std::string(m.view())});
    co_return kit::error_code{};
  }
  void abort() override {
    ++aborts;
    if (timer_) timer_->cancel();
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

struct SendQueue : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::optional<QueuedSocket> queue;

  void SetUp() override { queue.emplace(asio::make_strand(io), writer); }

  // Runs the loop until `done` holds or `limit` passes.
  template <class Pred>
  bool run_until(Pred done, Clock::duration limit = std::chrono::seconds(30)) {
    auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // The queue's drain, with the loop run only until it answers.
  bool drain(Clock::duration limit = std::chrono::seconds(1)) {
    std::optional<bool> ended;
    asio::co_spawn(io, queue->drain(limit), [&](std::exception_ptr e, bool v) {
      if (e) std::rethrow_exception(e);
      ended = v;
    });
    EXPECT_TRUE(run_until([&] { return ended.has_value(); }));
    return ended.value_or(false);
  }
  QueueTimings figures() const { return queue->timing_figures(); }
};

}  // namespace

TEST_F(SendQueue, SendsInOrderAndCountsEachMessagesCost) {
  writer->delay = std::chrono::milliseconds(5);
  std::vector<std::uint8_t> packet{9, 9, 1, 2, 3};
  ASSERT_TRUE(queue->send(WsMessage::text("abc")));
  ASSERT_TRUE(queue->send(WsMessage::binary(std::move(packet), 2)));  // the head is not sent
  ASSERT_TRUE(queue->send(WsMessage::text("")));
  ASSERT_TRUE(queue->send_json({{"b", 1}, {"a", {1, 2}}}));
  ASSERT_TRUE(queue->send(WsMessage::close()));
  // An empty text holds 1 permit and a close frame 128 while they wait.
  EXPECT_EQ(figures().queued_bytes, 3u + 3u + 1u + 17u + 128u);
  EXPECT_EQ(figures().queued_messages, 5u);

  EXPECT_TRUE(drain());
  ASSERT_EQ(writer->written.size(), 5u);
  EXPECT_EQ(writer->written[0].payload, "abc");
  EXPECT_EQ(writer->written[1].kind, WsMessage::Kind::binary);
  EXPECT_EQ(writer->written[1].payload, std::string("\1\2\3"));
  EXPECT_EQ(writer->written[2].payload, "");
  EXPECT_EQ(writer->written[3].payload, R"({"a":[1,2],"b":1})");
  EXPECT_EQ(writer->written[4].kind, WsMessage::Kind::close);

  auto t = figures();
  EXPECT_EQ(t.sent_bytes, 3u + 3u + 0u + 17u + 128u);  // the empty text counts 0
  EXPECT_EQ(t.queued_bytes, 0u);
  EXPECT_EQ(t.queued_messages, 0u);
  EXPECT_GE(t.max_write_us, 5000u);
  EXPECT_GE(t.write_us, 5000u);
  EXPECT_FALSE(queue->send(WsMessage::text("late")));  // the sending end is closed
}

TEST_F(SendQueue, SixteenPendingMessagesFillTheQueue) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(queue->send(WsMessage::text("m"))) << i;
  EXPECT_FALSE(queue->send(WsMessage::text("")));
  EXPECT_EQ(figures().queued_messages, 16u);
  EXPECT_EQ(figures().queued_bytes, 16u);  // the refused one gave its permit back

  // The message being written has left the channel but still holds its bytes.
  writer->stall = true;
  ASSERT_TRUE(run_until([&] { return writer->writes == 1; }));
  EXPECT_EQ(figures().queued_messages, 15u);
  EXPECT_TRUE(queue->send(WsMessage::text("m")));
  EXPECT_FALSE(queue->send(WsMessage::text("m")));
  EXPECT_EQ(figures().queued_bytes, 17u);
}

TEST_F(SendQueue, ByteBudgetTakesSixteenMebibytesOnlyIntoAnEmptyQueue) {
  EXPECT_FALSE(queue->send(WsMessage::binary(std::string(budget + 1, 'x'))));
  ASSERT_TRUE(queue->send(WsMessage::text("a")));
  EXPECT_FALSE(queue->send(WsMessage::binary(std::string(budget, 'x'))));
  EXPECT_EQ(figures().queued_bytes, 1u);

  ASSERT_TRUE(run_until([&] { return writer->written.size() == 1 && figures().queued_bytes == 0; }));
  ASSERT_TRUE(queue->send(WsMessage::binary(std::string(budget, 'x'))));
  EXPECT_EQ(figures().queued_bytes, budget);
  EXPECT_FALSE(queue->send(WsMessage::text("")));  // even an empty text needs a permit
  EXPECT_FALSE(queue->send(WsMessage::binary(std::string(budget + 1, 'x'))));

  EXPECT_TRUE(drain());
  EXPECT_EQ(figures().sent_bytes, 1u + budget);
}

TEST_F(SendQueue, AFailedSendEndsTheWriterAndRefusesEveryLaterSend) {
  writer->fail_write = 1;
  for (const char* m : {"a", "bb", "ccc", "dddd"}) ASSERT_TRUE(queue->send(WsMessage::text(m)));
  ASSERT_TRUE(run_until([&] { return queue->writer_ended(); }));
  ASSERT_EQ(writer->written.size(), 1u);
  EXPECT_EQ(writer->writes, 2);  // nothing after the failure
  EXPECT_FALSE(queue->send(WsMessage::text("e")));
  EXPECT_FALSE(queue->send(WsMessage::close()));
  auto t = figures();
  EXPECT_EQ(t.sent_bytes, 1u);
  EXPECT_EQ(t.queued_bytes, 0u);  // the dropped messages gave their bytes back
  EXPECT_EQ(t.queued_messages, 0u);
}

TEST_F(SendQueue, ASendOverThreeSecondsEndsTheConnection) {
  writer->stall = true;
  ASSERT_TRUE(queue->send(WsMessage::binary(std::string(1 << 20, 'x'))));
  ASSERT_TRUE(queue->send(WsMessage::text("behind")));
  auto start = Clock::now();
  ASSERT_TRUE(run_until([&] { return queue->writer_ended(); }));
  auto took = Clock::now() - start;
  EXPECT_GE(took, QueuedSocket::send_limit);
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(writer->aborts, 1);  // the limit is enforced by ending the connection
  EXPECT_EQ(writer->writes, 1);
  auto t = figures();
  EXPECT_GE(t.max_write_us, 3'000'000u);
  EXPECT_EQ(t.write_us, t.max_write_us);
  EXPECT_EQ(t.sent_bytes, 0u);
  EXPECT_EQ(t.queued_bytes, 0u);
  EXPECT_FALSE(queue->send(WsMessage::text("later")));
  EXPECT_GE(queue->timings()["maxWriteMs"].get<double>(), 3000.0);
}

TEST_F(SendQueue, DrainWaitsOnlyItsLimitAndReleaseAbortsTheWriterAtOnce) {
  writer->stall = true;
  ASSERT_TRUE(queue->send(WsMessage::text("stuck")));
  ASSERT_TRUE(queue->send(WsMessage::close()));
  auto start = Clock::now();
  EXPECT_FALSE(drain(std::chrono::milliseconds(100)));
  EXPECT_FALSE(queue->writer_ended());

  queue.reset();
  io.restart();
  io.run();  // returns once the writer is gone, well before the send limit
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_EQ(writer->aborts, 1);
  EXPECT_EQ(writer->writes, 1);  // the close frame was dropped, not sent
  EXPECT_TRUE(writer->written.empty());
}

TEST_F(SendQueue, ReleaseOfAnIdleQueueEndsItsWriter) {
  ASSERT_TRUE(queue->send(WsMessage::text("a")));
  ASSERT_TRUE(run_until([&] { return writer->written.size() == 1; }));
  queue.reset();
  io.restart();
  io.run();
  EXPECT_EQ(writer->aborts, 0);  // nothing was being written
}

TEST_F(SendQueue, SendsFromAnotherThreadWhileTheWriterRuns) {
  writer->delay = std::chrono::microseconds(50);
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::size_t queued = 0, expected_bytes = 0;
  for (int i = 0; queued < 500 && i < 1'000'000; ++i) {
    std::string m = std::to_string(queued);
    std::size_t n = m.size();
    if (queue->send(WsMessage::text(std::move(m)))) {
      ++queued;
      expected_bytes += n;
    } else {
      std::this_thread::yield();
    }
    auto t = queue->timing_figures();  // read while the writer updates them
    EXPECT_LE(t.queued_messages, 16u);
  }
  ASSERT_EQ(queued, 500u);
  asio::post(io, [&] { queue->close_sending(); });
  while (!queue->writer_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  guard.reset();
  loop.join();
  ASSERT_EQ(writer->written.size(), 500u);
  for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(writer->written[i].payload, std::to_string(i));
  EXPECT_EQ(queue->timing_figures().sent_bytes, expected_bytes);
}

TEST(QueueTimings, ReportsMillisecondsWithMicrosecondResolution) {
  QueueTimings t{250, 1, 3, 2, 7};
  EXPECT_EQ(kit::json::dump(t.to_json()),
            R"({"maxWriteMs":0.001,"queuedBytes":3,"queuedMessages":2,"sentBytes":7,"writeMs":0.25})");
}
