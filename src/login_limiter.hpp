// A sliding-window limiter of login events: a total limit over all peers and a limit per
// peer address, over the last 60 s. Failed and successful logins each have one.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace lk {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

inline constexpr std::chrono::seconds kLimiterWindow{60};

class LoginLimiter {
 public:
  enum class Verdict { allowed, refused_total, refused_address };

  LoginLimiter(std::size_t total, std::size_t per_address, std::size_t addresses)
      : total_(total), per_address_(per_address), addresses_(addresses) {}

  // Allowed: the event is counted for `peer` and in the total. Refused: nothing is
  // recorded. A `now` earlier than the newest counted event is taken as that event's time.
  Verdict decide(const boost::asio::ip::address& peer, Instant now);

  std::size_t counted() const { return all_.size(); }
  // Whether `peer` has a counted event in the window that ends at `now`.
  bool counts(const boost::asio::ip::address& peer, Instant now);

 private:
  void forget_before(Instant now);

  std::size_t total_, per_address_, addresses_;
  std::deque<Instant> all_;
  std::map<boost::asio::ip::address, std::deque<Instant>> by_address_;
};

}  // namespace lk
