#include "kit/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.hpp"

using namespace kit;
using namespace kit::test;
using namespace asio::experimental::awaitable_operators;

TEST(Watch, ForeignSetWakesWaitersOnTwoContexts) {
  auto [tx, rx] = watch_channel<int>(0);
  asio::io_context a, b;
  std::atomic<int> seen_a{-1}, seen_b{-1};
  std::thread::id thread_a, thread_b;
  auto waiter = [](WatchReceiver<int> r, std::atomic<int>& seen, std::thread::id& where) -> awaitable<void> {
    auto v = co_await r.wait_for([](const int& v) { return v == 7; });
    where = std::this_thread::get_id();
    seen = v.value_or(-2);
  };
  asio::co_spawn(a, waiter(rx, seen_a, thread_a), asio::detached);
  asio::co_spawn(b, waiter(tx.subscribe(), seen_b, thread_b), asio::detached);
  std::thread ta([&] { a.run(); });
  std::thread tb([&] { b.run(); });
  std::thread setter([&, tx = tx] {
    std::this_thread::sleep_for(20ms);
    auto copy = tx;
    copy.set(3);
    copy.set(7);
  });
  auto id_a = ta.get_id(), id_b = tb.get_id();
  setter.join();
  ta.join();  // each run() returns once its waiter finished: the parked wait held it
  tb.join();
  EXPECT_EQ(seen_a, 7);
  EXPECT_EQ(seen_b, 7);
  EXPECT_EQ(thread_a, id_a);
  EXPECT_EQ(thread_b, id_b);
}

TEST(Watch, SenderGoneEndsWaitAfterLastValue) {
  asio::io_context io;
  std::optional<WatchSender<int>> tx;
  auto pair = watch_channel<int>(1);
  tx.emplace(std::move(pair.first));
  auto rx = std::move(pair.second);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    tx->set(2);
    tx.reset();
  });
  bool first = run(io, [&]() -> awaitable<bool> { co_return co_await rx.changed(); }());
  t.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(rx.get(), 2);
  EXPECT_FALSE(run(io, rx.changed()));
  EXPECT_TRUE(rx.sender_gone());
  EXPECT_EQ(run(io, rx.wait_for([](const int& v) { return v == 5; })), std::nullopt);
}

TEST(Watch, CancelledWaitLeavesNoWaiterBehind) {
  asio::io_context io;
  auto [tx, rx] = watch_channel<int>(0);
  auto r = run(io, [&]() -> awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto v = co_await (rx.changed() || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(v.index());
  }());
  EXPECT_EQ(r, 1);  // the timer won
  tx.set(4);        // nobody is parked any more: nothing to post, nothing crashes
  EXPECT_TRUE(run(io, rx.changed()));
  EXPECT_EQ(rx.get(), 4);
}
