#include "login_limiter.hpp"

namespace lk {

namespace {

void drop_old(std::deque<Instant>& q, Instant now) {
  while (!q.empty() && now - q.front() >= kLimiterWindow) q.pop_front();
}

}  // namespace

void LoginLimiter::forget_before(Instant now) {
  drop_old(all_, now);
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    drop_old(it->second, now);
    it = it->second.empty() ? by_address_.erase(it) : std::next(it);
  }
}

bool LoginLimiter::counts(const boost::asio::ip::address& peer, Instant now) {
  if (!all_.empty() && now < all_.back()) now = all_.back();
  forget_before(now);
  return by_address_.count(peer) != 0;
}

LoginLimiter::Verdict LoginLimiter::decide(const boost::asio::ip::address& peer, Instant now) {
  // Callers read the clock before taking the lock, so two logins can arrive a few
  // microseconds out of order; the queues stay sorted so old entries leave from the front.
  if (!all_.empty() && now < all_.back()) now = all_.back();
  forget_before(now);
  if (all_.size() >= total_) return Verdict::refused_total;
  auto it = by_address_.find(peer);
  if (it == by_address_.end() && by_address_.size() >= addresses_) return Verdict::refused_address;
  if (it != by_address_.end() && it->second.size() >= per_address_) return Verdict::refused_address;
  if (it == by_address_.end()) it = by_address_.emplace(peer, std::deque<Instant>{}).first;
  it->second.push_back(now);
  all_.push_back(now);
  return Verdict::allowed;
}

}  // namespace lk
