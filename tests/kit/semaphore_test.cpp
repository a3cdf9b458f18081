#include "kit/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace kit;
using namespace kit::test;
using namespace asio::experimental::awaitable_operators;

TEST(AsyncSemaphore, ServesWaitersFirstComeFirstServed) {
  asio::io_context io;
  AsyncSemaphore sem(0);
  std::vector<int> order;
  std::vector<SemaphorePermit> held;  // kept, so each grant comes from add_permits alone
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> awaitable<void> {
      auto p = co_await sem.acquire(i == 1 ? 2 : 1);  // a larger ask holds back those behind it
      if (p) {
        order.push_back(i);
        held.push_back(std::move(*p));
      }
    }, asio::detached);
  }
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(sem.try_acquire());  // others wait: no jumping the queue
  sem.add_permits(1);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0}));
  sem.add_permits(1);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0}));  // 1 wants two
  sem.add_permits(4);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 0u);
  held.clear();
  EXPECT_EQ(sem.available(), 6u);
}

// A permit handed over just as the waiter's time limit passes is either taken by the
// waiter or left in the semaphore: never lost.
TEST(AsyncSemaphore, GrantRacingTimeoutNeverLosesAPermit) {
  AsyncSemaphore sem(1);
  asio::io_context holder_io, waiter_io;
  auto holder_guard = asio::make_work_guard(holder_io);
  std::thread holder_thread([&] { holder_io.run(); });
  std::mt19937 rng(12345);
  int granted = 0, timed_out = 0;
  for (int round = 0; round < 10000; ++round) {
    auto held = sem.try_acquire();
    ASSERT_TRUE(held.has_value()) << "round " << round;
    auto delay = std::chrono::microseconds(rng() % 60);
    auto limit = std::chrono::microseconds(rng() % 60);
    // The holder gives the permit back on another thread at about the time limit.
    auto shared = std::make_shared<SemaphorePermit>(std::move(*held));
    asio::post(holder_io, [shared, delay] {
      std::this_thread::sleep_for(delay);
      shared->release();
    });
    auto got = run(waiter_io, sem.acquire_for(limit));
    (got ? granted : timed_out)++;
    got.reset();
    // Wait for the holder's release before checking the count.
    while (shared.use_count() > 1) std::this_thread::yield();
    ASSERT_EQ(sem.available(), 1u) << "round " << round;
  }
  holder_guard.reset();
  holder_thread.join();
  EXPECT_GT(granted, 0);
  EXPECT_GT(timed_out, 0);
}

TEST(AsyncSemaphore, CancelledWaiterLetsTheNextOneIn) {
  asio::io_context io;
  AsyncSemaphore sem(0);
  asio::cancellation_signal cancel_head;
  std::optional<bool> head;
  bool second = false;
  asio::co_spawn(io, [&]() -> awaitable<void> { head = (co_await sem.acquire(2)).has_value(); },
                 asio::bind_cancellation_slot(cancel_head.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto p = co_await sem.acquire(1);
    second = p.has_value();
  }, asio::detached);
  io.poll();
  sem.add_permits(1);  // not enough for the head, which still waits
  io.poll();
  EXPECT_FALSE(second);
  cancel_head.emit(asio::cancellation_type::terminal);  // the head leaves; the second is served
  io.run();
  EXPECT_EQ(head, false);
  EXPECT_TRUE(second);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, CloseRefusesWaitersAndLaterAcquisitions) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::optional<bool> waiter;
  asio::co_spawn(io, [&]() -> awaitable<void> { waiter = (co_await sem.acquire()).has_value(); }, asio::detached);
  io.poll();
  sem.close();
  io.run();
  EXPECT_EQ(waiter, false);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_FALSE(run(io, sem.acquire_for(1s)).has_value());
  held.reset();  // giving back after close is harmless
  EXPECT_TRUE(sem.closed());
}

TEST(CountedPermits, TakeOrRefuseWithGuards) {
  CountedPermits budget(16);
  auto a = budget.try_take(10);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.try_take(7));
  auto b = budget.try_take(6);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.available(), 0u);
  a.reset();
  EXPECT_EQ(budget.available(), 10u);
  auto moved = std::move(*b);
  b.reset();
  EXPECT_EQ(budget.available(), 10u);  // the moved-to guard still holds them
  {
    auto gone = std::move(moved);
  }
  EXPECT_EQ(budget.available(), 16u);
  // Many threads taking and giving back end where they started.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) auto g = budget.try_take(1 + i % 5);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(budget.available(), 16u);
}

// A context destroyed while one of its coroutines waits: the waiter goes with it, and
// a later release posts nowhere.
TEST(AsyncSemaphore, WaiterOfADestroyedContextIsDroppedWithIt) {
  AsyncSemaphore sem(0);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> frame_alive = alive;
  {
    asio::io_context io;
    asio::co_spawn(io, [&sem, keep = std::move(alive)]() -> awaitable<void> {
      auto p = co_await sem.acquire();
      (void)keep;
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(frame_alive.expired());
  }
  EXPECT_TRUE(frame_alive.expired());  // the coroutine's frame was destroyed
  sem.add_permits(1);                  // nobody left to post to
  EXPECT_EQ(sem.available(), 1u);
}

namespace {

// Holds the first task handed to an executor after `arm` until `open`: the moment between
// a waiter's grant and its post, stretched so a test can act inside it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, reached = false, opened = false;
  void arm() {
    std::lock_guard lk(mu);
    armed = true;
  }
  void pass() {
    std::unique_lock lk(mu);
    if (!armed) return;
    armed = false;
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return opened; });
  }
  void wait_reached() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return reached; });
  }
  void open() {
    std::lock_guard lk(mu);
    opened = true;
    cv.notify_all();
  }
};

// An io_context executor whose submissions go through a Gate.
template <class Inner>
class GatedExecutor {
 public:
  GatedExecutor(Inner inner, std::shared_ptr<Gate> gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}
  template <class P>
  auto require(const P& p) const -> GatedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), gate_};
  }
  template <class P>
  auto prefer(const P& p) const -> GatedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), gate_};
  }
  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class F>
  void execute(F f) const {
    gate_->pass();
    inner_.execute(std::move(f));
  }
  bool operator==(const GatedExecutor& o) const noexcept { return inner_ == o.inner_ && gate_ == o.gate_; }

 private:
  template <class>
  friend class GatedExecutor;
  Inner inner_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace

// A grant decided on another thread just before the waiter's context is destroyed: the
// destruction waits until that grant is posted into the context's queue (which then
// destroys it with the coroutine's frame), so the post never reaches a context that is gone.
TEST(AsyncSemaphore, GrantOnItsWayWhenTheContextGoesLandsBeforeItGoes) {
  AsyncSemaphore sem(0);
  auto gate = std::make_shared<Gate>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> frame_alive = alive;
  auto io = std::make_unique<asio::io_context>();
  asio::co_spawn(GatedExecutor(io->get_executor(), gate), [&sem, keep = std::move(alive)]() -> awaitable<void> {
    auto p = co_await sem.acquire();
    (void)keep;
  }, asio::detached);
  io->poll();
  ASSERT_FALSE(frame_alive.expired());

  gate->arm();
  std::thread releaser([&] { sem.add_permits(1); });  // granted, then held at the post
  gate->wait_reached();
  std::mutex mu;
  std::condition_variable cv;
  bool destroyed = false;
  std::thread destroyer([&] {
    io.reset();
    std::lock_guard lk(mu);
    destroyed = true;
    cv.notify_all();
  });
  {
    // Given a while to go through while the grant is held at its post; it must not.
    std::unique_lock lk(mu);
    EXPECT_FALSE(cv.wait_for(lk, 300ms, [&] { return destroyed; }));
  }
  gate->open();
  releaser.join();
  destroyer.join();
  EXPECT_TRUE(frame_alive.expired());
}
