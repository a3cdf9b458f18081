#include "webrtc/callback_queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using larkspire::webrtc::CallbackQueue;
namespace asio = kit::asio;
using namespace asio::experimental::awaitable_operators;

template <class F>
void run(asio::io_context& io, F f) {
  bool done = false;
  asio::co_spawn(io, f(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  ASSERT_TRUE(done);
}

// Foreign threads push while the receiver waits: every item arrives, each thread's in its
// order, and the receiver sleeps in between (no item needs a later push to be seen).
TEST(CallbackQueue, ItemsFromForeignThreadsAllArriveInOrder) {
  asio::io_context io;
  CallbackQueue<std::pair<int, int>> q(io.get_executor());
  constexpr int threads = 4, each = 5000;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) ASSERT_TRUE(q.push({t, i}));
    });
  run(io, [&]() -> kit::awaitable<void> {
    std::vector<int> next(threads, 0);
    for (int n = 0; n < threads * each; ++n) {
      auto item = co_await q.pop();
      EXPECT_TRUE(item.has_value());
      if (!item) co_return;
      EXPECT_EQ(item->second, next[item->first]++);
    }
  });
  for (auto& s : senders) s.join();
}

TEST(CallbackQueue, CloseEndsTheReceiverAfterWhatWasQueued) {
  asio::io_context io;
  CallbackQueue<int> q(io.get_executor());
  EXPECT_TRUE(q.push(1));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.close();
  });
  run(io, [&]() -> kit::awaitable<void> {
    EXPECT_EQ(co_await q.pop(), std::optional<int>(1));
    EXPECT_EQ(co_await q.pop(), std::nullopt);  // parked until the close
  });
  closer.join();
  EXPECT_FALSE(q.push(2));
}

// A wait raced against a timer and cancelled takes nothing: a push that lands right
// after is there for the next pop.
TEST(CallbackQueue, CancelledWaitLosesNoItem) {
  asio::io_context io;
  CallbackQueue<int> q(io.get_executor());
  run(io, [&]() -> kit::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      std::thread pusher([&] { q.push(i); });
      auto r = co_await (q.pop() || t.async_wait(asio::use_awaitable));
      pusher.join();
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r), std::optional<int>(i));
      } else {
        EXPECT_EQ(co_await q.pop(), std::optional<int>(i));
      }
    }
  });
}

}  // namespace
