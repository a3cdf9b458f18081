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

// A total refusal holds the addresses that failed within the window; any other address
// is still checked, and one wrong password puts it among the held.
TEST(FailureHold, TotalRefusalHoldsTheAddressesThatFailed) {
  Instant t = Instant{} + 1000h;
  Auth a(kit::SecretString(kSalt), kPassword);
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(a.allow_attempt(nth(i), t));
  EXPECT_FALSE(a.allow_attempt(nth(31), t + 1s));
  EXPECT_TRUE(a.attempts_held(nth(1), t + 1s));
  EXPECT_TRUE(a.attempts_held(nth(31), t + 1s));
  EXPECT_FALSE(a.attempts_held(nth(200), t + 1s));
  EXPECT_FALSE(a.allow_attempt(nth(200), t + 2s));
  EXPECT_TRUE(a.attempts_held(nth(200), t + 2s));
  EXPECT_FALSE(a.attempts_held(nth(201), t + 2s));
  // The counted failures leave the window at t+60 s; the hold ends 60 s after the last refusal.
  EXPECT_TRUE(a.attempts_held(nth(200), t + 62s - 1ms));
  EXPECT_FALSE(a.attempts_held(nth(1), t + 62s));
  EXPECT_FALSE(a.attempts_held(nth(200), t + 62s));
}

// Each new address costs one check per window; past 256 of them every new one is refused
// unseen as well, so the checks stay bounded.
TEST(FailureHold, ChecksDuringATotalHoldAreBounded) {
  Instant t = Instant{} + 1000h;
  Auth a(kit::SecretString(kSalt), kPassword);
  auto addr = [](int i) { return boost::asio::ip::make_address("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)); };
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(a.allow_attempt(addr(i), t));
  int checked = 0;
  for (int i = 30; i < 1000; ++i) {
    if (a.attempts_held(addr(i), t + 1s)) continue;
    ++checked;
    EXPECT_FALSE(a.allow_attempt(addr(i), t + 1s));
  }
  EXPECT_EQ(checked, 256);
}

}  // namespace
}  // namespace lk::test
