#include "kit/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"

using namespace kit;
using namespace kit::test;
using namespace asio::experimental::awaitable_operators;

TEST(BlockingPool, ResultAndExceptionComeBackOnTheCallersThread) {
  BlockingPool pool("test-blocking");
  asio::io_context io;
  std::thread::id job_thread, resumed_on;
  int v = run(io, [&]() -> awaitable<int> {
    int r = co_await run_blocking(pool, [&] {
      job_thread = std::this_thread::get_id();
      return 42;
    });
    resumed_on = std::this_thread::get_id();
    co_return r;
  }());
  EXPECT_EQ(v, 42);
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_THROW(run(io, run_blocking(pool, []() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
  run(io, run_blocking(pool, [] {}));  // void jobs too
}

TEST(BlockingPool, CancelledAwaitReturnsAtOnceAndDropsTheResult) {
  BlockingPool pool("test-blocking");
  asio::io_context io;
  std::atomic<bool> finished{false};
  Clock::time_point cancelled_at{};
  // Measured from the moment the other branch wins, so a loaded machine's slow timer
  // does not count against the cancellation.
  auto idx = run(io, [&]() -> awaitable<std::size_t> {
    auto timer_branch = [&]() -> awaitable<void> {
      co_await sleep_for(20ms);
      cancelled_at = Clock::now();
    };
    auto r = co_await (run_blocking(pool, [&] {
                         std::this_thread::sleep_for(5s);
                         finished = true;
                         return 1;
                       }) ||
                       timer_branch());
    co_return r.index();
  }());
  auto took = Clock::now() - cancelled_at;
  EXPECT_EQ(idx, 1u);
  EXPECT_LT(took, 2s);  // long before the 5 s job would have ended
  EXPECT_FALSE(finished);
  // Shutdown waits at most its budget and leaves the sleeper detached.
  auto s0 = Clock::now();
  EXPECT_FALSE(pool.shutdown(50ms));
  EXPECT_LT(Clock::now() - s0, 3s);
}

// The jobs wait for a timer of the event loop: were they run on the loop's one thread,
// the timer could never fire and they would give up.
TEST(BlockingPool, BlockingJobsDoNotHoldUpTheEventLoop) {
  BlockingPool pool("test-blocking");
  asio::io_context io;
  std::atomic<bool> timer_fired{false};
  std::atomic<int> saw_timer{0};
  run(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 4; ++i) {
      auto job = [&] {
        auto give_up = Clock::now() + 5s;
        while (!timer_fired && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
        if (timer_fired) ++saw_timer;
      };
      asio::co_spawn(ex, run_blocking(pool, job), asio::detached);
    }
    co_await sleep_for(10ms);
    timer_fired = true;
  }());
  EXPECT_TRUE(pool.shutdown(6s));
  EXPECT_EQ(saw_timer, 4);
}

TEST(BlockingPool, RefusesJobsAfterShutdown) {
  BlockingPool pool("test-blocking");
  EXPECT_TRUE(pool.shutdown(1s));
  EXPECT_FALSE(pool.submit([] {}));
  asio::io_context io;
  EXPECT_THROW(run(io, run_blocking(pool, [] { return 1; })), boost::system::system_error);
}
