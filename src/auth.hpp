// Auth: what one server start knows about its access password and its login sessions.
// The password is kept only as a salted digest; sessions are random tokens with a fixed
// lifetime; two limiters bound failed and successful logins per 60 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kit/result.hpp"
#include "kit/secret.hpp"
#include "login_limiter.hpp"
#include "token.hpp"

namespace lk {

inline constexpr std::chrono::seconds kSessionLifetime{28800};
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr const char* kTooManySessions = "登录会话过多，请退出旧会话或重启共享";

class Auth {
 public:
  using TokenMaker = kit::Result<kit::SecretString> (*)();

  // `salt` is a token made at server start; `make_token` is replaceable so tests can
  // exercise a failing random source.
  Auth(kit::SecretString salt, std::string_view password, TokenMaker make_token = &new_token);

  // Recomputes the digest and compares all 32 bytes in constant time.
  bool matches(std::string_view password) const;

  // A new session valid for 8 h from `now`, after dropping expired ones; fails with
  // "登录会话过多，请退出旧会话或重启共享" at 64 live sessions, or with the random source's error.
  kit::Result<kit::SecretString> issue(Instant now);
  void revoke(std::string_view token);
  // In the table and `now` strictly before its expiry; expired entries stay until `issue`.
  bool session_live(std::string_view token, Instant now) const;

  // Failed logins: 30 in all, 5 per address, 64 addresses per 60 s. A refusal also holds
  // that address (or, when the total was reached, every address that fails) for 60 s:
  // see `attempts_held`.
  bool allow_attempt(const boost::asio::ip::address& peer, Instant now);
  // Successful logins: 120 in all, 20 per address, 256 addresses per 60 s.
  bool allow_success(const boost::asio::ip::address& peer, Instant now);

  // True while a refusal of the failure limiter for this address is less than 60 s old,
  // and, while a total refusal is less than 60 s old, for every address that failed
  // within the window. Login answers such attempts 429 without looking at the password,
  // so a right guess past the limit gains nothing; held attempts are not counted and do
  // not extend the hold. An address without a recent failure still has its password
  // checked during a total hold, once per window when wrong: guesses spread over many
  // addresses cannot lock the owner out, and checks stay bounded by the total limit plus
  // one per new address per window.
  bool attempts_held(const boost::asio::ip::address& peer, Instant now);

  std::size_t session_count() const { return sessions_.size(); }

 private:
  struct Session {
    kit::SecretString token;
    Instant expiry;
  };
  // Index of the session with this token, or npos; compares against every entry so the
  // time does not depend on where (or whether) it matches.
  std::size_t find(std::string_view token) const;

  kit::SecretString salt_;
  kit::SecretBytes digest_;
  TokenMaker make_token_;
  std::vector<Session> sessions_;
  LoginLimiter failed_{30, 5, 64};
  LoginLimiter succeeded_{120, 20, 256};
  // Bounded without a cap of its own: an address is held only after 5 counted failures,
  // and at most 30 are counted per window, so at most a dozen holds are ever live.
  std::map<boost::asio::ip::address, Instant> held_since_;
  std::optional<Instant> all_held_since_;
  // Wrong passwords checked during a total hold, which the full limiter could not count;
  // at most 256 addresses, beyond which new addresses are refused unseen too.
  std::map<boost::asio::ip::address, Instant> failed_while_held_;
};

}  // namespace lk
