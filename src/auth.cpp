#include "auth.hpp"

#include <limits>

#include "password.hpp"

namespace lk {

namespace {
constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kMaxFailedWhileHeld = 256;
}

Auth::Auth(kit::SecretString salt, std::string_view password, TokenMaker make_token)
    : salt_(std::move(salt)), digest_(password_digest(salt_.view(), password)), make_token_(make_token) {}

bool Auth::matches(std::string_view password) const {
  kit::SecretBytes candidate = password_digest(salt_.view(), password);
  return kit::constant_time_equal(candidate.view(), digest_.view());
}

std::size_t Auth::find(std::string_view token) const {
  std::size_t found = npos;
  for (std::size_t i = 0; i < sessions_.size(); ++i)
    if (kit::constant_time_equal(sessions_[i].token.view(), token)) found = i;
  return found;
}

kit::Result<kit::SecretString> Auth::issue(Instant now) {
  std::erase_if(sessions_, [now](const Session& s) { return s.expiry <= now; });
  if (sessions_.size() >= kMaxSessions) return kit::fail(kTooManySessions);
  auto token = make_token_();
  if (!token) return kit::fail(token.error());
  sessions_.push_back(Session{token.value(), now + kSessionLifetime});
  return token;
}

void Auth::revoke(std::string_view token) {
  std::size_t i = find(token);
  if (i != npos) sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool Auth::session_live(std::string_view token, Instant now) const {
  std::size_t i = find(token);
  return i != npos && now < sessions_[i].expiry;
}

bool Auth::allow_attempt(const boost::asio::ip::address& peer, Instant now) {
  switch (failed_.decide(peer, now)) {
    case LoginLimiter::Verdict::allowed:
      return true;
    case LoginLimiter::Verdict::refused_total:
      all_held_since_ = now;
      if (failed_while_held_.size() < kMaxFailedWhileHeld) failed_while_held_.emplace(peer, now);
      return false;
    case LoginLimiter::Verdict::refused_address:
      held_since_[peer] = now;
      return false;
  }
  return false;
}

bool Auth::allow_success(const boost::asio::ip::address& peer, Instant now) {
  return succeeded_.decide(peer, now) == LoginLimiter::Verdict::allowed;
}

bool Auth::attempts_held(const boost::asio::ip::address& peer, Instant now) {
  auto expired = [now](Instant since) { return now - since >= kLimiterWindow; };
  if (all_held_since_ && expired(*all_held_since_)) all_held_since_.reset();
  std::erase_if(held_since_, [&](const auto& kv) { return expired(kv.second); });
  std::erase_if(failed_while_held_, [&](const auto& kv) { return expired(kv.second); });
  if (held_since_.count(peer) != 0) return true;
  if (!all_held_since_) return false;
  if (failed_while_held_.count(peer) != 0 || failed_.counts(peer, now)) return true;
  return failed_while_held_.size() >= kMaxFailedWhileHeld;
}

}  // namespace lk
