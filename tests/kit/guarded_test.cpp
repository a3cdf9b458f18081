#include "kit/guarded.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <stdexcept>

TEST(Guarded, UnwindingWhileLockedMakesItUnusable) {
  kit::Guarded<int> g(1);
  {
    auto l = g.lock();
    ASSERT_TRUE(l);
    **l = 2;
  }
  EXPECT_TRUE(g.usable());
  try {
    auto l = g.lock();
    **l = 3;
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.usable());
  EXPECT_FALSE(g.lock());
}

TEST(Guarded, ALockTakenDuringUnwindingOfAnotherFaultIsNotBlamed) {
  kit::Guarded<int> g(0);
  struct Cleanup {
    kit::Guarded<int>& g;
    ~Cleanup() {
      auto l = g.lock();  // taken and released inside one destructor of the unwinding
      if (l) **l = 9;
    }
  };
  try {
    Cleanup c{g};
    throw std::runtime_error("elsewhere");
  } catch (...) {
  }
  EXPECT_TRUE(g.usable());
  EXPECT_EQ(**g.lock(), 9);
}

TEST(Guarded, TryLockTellsBusyFromUnusable) {
  kit::Guarded<int> g(4);
  {
    auto a = g.try_lock();
    ASSERT_FALSE(a.busy);
    ASSERT_TRUE(a.guard);
    EXPECT_EQ(**a.guard, 4);
    std::thread other([&] {
      auto b = g.try_lock();  // held by the test's thread: busy, and no waiting
      EXPECT_TRUE(b.busy);
      EXPECT_FALSE(b.guard);
    });
    other.join();
  }
  g.poison_for_test();
  auto c = g.try_lock();
  EXPECT_FALSE(c.busy);
  EXPECT_FALSE(c.guard);
}
