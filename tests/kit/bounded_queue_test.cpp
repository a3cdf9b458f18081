#include "kit/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_support.hpp"

using namespace kit;
using namespace kit::test;
using namespace asio::experimental::awaitable_operators;

TEST(BoundedQueue, ClosedBySenderStillDeliversWhatItHolds) {
  asio::io_context io;
  auto [tx, rx] = bounded_queue<std::string>(4);
  EXPECT_EQ(tx.try_push(std::string("a")), PushResult::queued);
  EXPECT_EQ(tx.try_push(std::string("b")), PushResult::queued);
  tx.close();
  EXPECT_EQ(tx.try_push(std::string("c")), PushResult::closed);
  EXPECT_EQ(run(io, rx.async_pop()), "a");
  EXPECT_EQ(run(io, rx.async_pop()), "b");
  EXPECT_EQ(run(io, rx.async_pop()), std::nullopt);
}

TEST(BoundedQueue, LastSenderGoingAwayClosesIt) {
  asio::io_context io;
  auto pair = bounded_queue<int>(2);
  auto rx = std::move(pair.second);
  std::thread t([tx = std::move(pair.first)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.try_push(1);
  });  // tx is destroyed when the thread ends
  EXPECT_EQ(run(io, rx.async_pop()), 1);
  t.join();
  EXPECT_EQ(run(io, rx.async_pop()), std::nullopt);
}

TEST(BoundedQueue, FullRefusesAndAsyncPushWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = bounded_queue<int>(2);
  int item = 3;
  EXPECT_EQ(tx.try_push(1), PushResult::queued);
  EXPECT_EQ(tx.try_push(2), PushResult::queued);
  EXPECT_EQ(tx.try_push(item), PushResult::full);
  EXPECT_EQ(item, 3);  // a refused item stays with the caller
  EXPECT_EQ(tx.free_places(), 0u);
  std::optional<bool> pushed;
  asio::co_spawn(io, [&, tx = tx]() mutable -> awaitable<void> { pushed = co_await tx.async_push(3); }, asio::detached);
  io.poll();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(rx.try_pop(), 1);
  io.run();
  EXPECT_EQ(pushed, true);
  EXPECT_EQ(rx.try_pop(), 2);
  EXPECT_EQ(rx.try_pop(), 3);
}

TEST(BoundedQueue, ReceiverGoneIsVisibleToSenders) {
  asio::io_context io;
  auto pair = bounded_queue<int>(1);
  auto tx = pair.first;
  std::optional<bool> pushed;
  tx.try_push(1);
  asio::co_spawn(io, [&]() -> awaitable<void> { pushed = co_await tx.async_push(2); }, asio::detached);
  io.poll();
  { auto gone = std::move(pair.second); }
  io.run();
  EXPECT_EQ(pushed, false);
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_EQ(tx.try_push(5), PushResult::closed);
}

TEST(BoundedQueue, CancelledPopLeavesTheItemForTheNext) {
  asio::io_context io;
  auto [tx, rx] = bounded_queue<int>(2);
  auto idx = run(io, [&]() -> awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (rx.async_pop() || t.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(idx, 1u);
  tx.try_push(9);
  EXPECT_EQ(run(io, rx.async_pop()), 9);
}
