// The sliding-window limiter and the failure hold built on it.
#include <gtest/gtest.h>

#include <string>

#include "auth.hpp"
#include "auth_fixture.hpp"
#include "login_limiter.hpp"

namespace lk::test {
namespace {

using V = LoginLimiter::Verdict;

boost::asio::ip::address nth(int i) { return ip(("127.0.0." + std::to_string(i)).c_str()); }

TEST(LoginLimiter, PerAddressLimitWithSixtySecondWindow) {
  Instant t = Instant{} + 1000h;
  LoginLimiter l(30, 5, 64);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(l.decide(nth(1), t + std::chrono::seconds(i)), V::allowed);
  EXPECT_EQ(l.decide(nth(1), t + 10s), V::refused_address);
  EXPECT_EQ(l.decide(nth(2), t + 10s), V::allowed);  // another address is not affected
  // 59.999 s after the first entry it still counts; at exactly 60 s it is dropped.
  EXPECT_EQ(l.decide(nth(1), t + 60s - 1ms), V::refused_address);
  EXPECT_EQ(l.decide(nth(1), t + 60s), V::allowed);
  EXPECT_EQ(l.decide(nth(1), t + 60s), V::refused_address);
}

TEST(LoginLimiter, TotalLimitAcrossAddressesAndRefusalsRecordNothing) {
  Instant t = Instant{} + 1000h;
  LoginLimiter l(30, 5, 64);
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(l.decide(nth(i), t), V::allowed);
  EXPECT_EQ(l.decide(nth(31), t), V::refused_total);
  for (int i = 0; i < 100; ++i) l.decide(nth(32), t + 30s);
  EXPECT_EQ(l.counted(), 30u);
  // The refusals at t+30 s left no entries: at t+60 s the window is empty again.
  EXPECT_EQ(l.decide(nth(31), t + 60s), V::allowed);
  EXPECT_EQ(l.counted(), 1u);
}

TEST(LoginLimiter, SlightlyOutOfOrderInstantsStillLeaveTheWindow) {
  Instant t = Instant{} + 1000h;
  LoginLimiter l(30, 2, 64);
  EXPECT_EQ(l.decide(nth(1), t + 1ms), V::allowed);
  EXPECT_EQ(l.decide(nth(1), t), V::allowed);  // read before the other, decided after it
  EXPECT_EQ(l.decide(nth(1), t + 30s), V::refused_address);
  EXPECT_EQ(l.decide(nth(1), t + 60s + 1ms), V::allowed);
}

TEST(LoginLimiter, AddressTableLimit) {
  Instant t = Instant{} + 1000h;
  LoginLimiter l(100, 5, 3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(l.decide(nth(i), t), V::allowed);
  EXPECT_EQ(l.decide(nth(4), t), V::refused_address);
  EXPECT_EQ(l.decide(nth(3), t), V::allowed);  // a known address still has room
  EXPECT_EQ(l.decide(nth(4), t + 60s), V::allowed);
}

TEST(FailureHold, AddressHoldLastsSixtySecondsFromTheRefusalAndIsNotExtended) {
  Instant t = Instant{} + 1000h;
  Auth a(kit::SecretString(kSalt), kPassword);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.allow_attempt(nth(1), t));
  EXPECT_FALSE(a.attempts_held(nth(1), t + 10s));
  EXPECT_FALSE(a.allow_attempt(nth(1), t + 10s));  // refusal at t+10 s starts the hold
  EXPECT_TRUE(a.attempts_held(nth(1), t + 10s));
  EXPECT_FALSE(a.attempts_held(nth(2), t + 10s));
  EXPECT_TRUE(a.attempts_held(nth(1), t + 70s - 1ms));  // the limiter alone would have let it go at t+60 s
  EXPECT_FALSE(a.attempts_held(nth(1), t + 70s));
  EXPECT_TRUE(a.allow_attempt(nth(1), t + 70s));
}

TEST(FailureHold, TotalRefusalHoldsEveryAddress) {
  Instant t = Instant{} + 1000h;
  Auth a(kit::SecretString(kSalt), kPassword);
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(a.allow_attempt(nth(i), t));
  EXPECT_FALSE(a.allow_attempt(nth(31), t + 1s));
  EXPECT_TRUE(a.attempts_held(nth(200), t + 1s));
  EXPECT_TRUE(a.attempts_held(nth(1), t + 61s - 1ms));
  EXPECT_FALSE(a.attempts_held(nth(200), t + 61s));
}

}  // namespace
}  // namespace lk::test
