// A login state with a known password, an injected steady clock and helpers that post
// to the login route the way the server does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kit/json.hpp"
#include "login_routes.hpp"

namespace lk::test {

using namespace std::chrono_literals;

inline constexpr const char* kPassword = "secret123";
inline const std::string kSalt(64, 'a');

inline boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

inline std::string login_body(std::string_view password) {
  return kit::json::dump({{"password", std::string(password)}});
}

// Owns the header texts that a TokenHeaders only views.
struct Headers {
  std::vector<std::string> authorization, protocol, cookie;
  operator TokenHeaders() const {
    TokenHeaders h;
    for (auto& v : authorization) h.authorization.push_back(v);
    for (auto& v : protocol) h.websocket_protocol.push_back(v);
    for (auto& v : cookie) h.cookie.push_back(v);
    return h;
  }
};
inline Headers bearer(const std::string& token) { return Headers{{"Bearer " + token}, {}, {}}; }
inline Headers cookie(const std::string& token) { return Headers{{}, {}, {"larkspire_session=" + token}}; }

inline bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

inline std::string error_of(const HttpAnswer& a) { return kit::json::parse(a.body).at("error").get<std::string>(); }

inline std::optional<std::string> header_of(const HttpAnswer& a, std::string_view name) {
  for (auto& [k, v] : a.headers)
    if (k == name) return v;
  return std::nullopt;
}

class AuthFixture : public ::testing::Test {
 protected:
  // Far from the clock's zero, so "60 s before now" is still a valid instant.
  Instant t0 = Instant{} + 1000h;
  AuthState st{false, kit::SecretString(kSalt), kPassword};

  HttpAnswer post_login(std::string_view password, Instant at, const char* from = "127.0.0.1",
                        const TokenHeaders& h = {}) {
    return login(st, ip(from), "application/json", h, login_body(password), at);
  }
  // The token of a successful login (fails the test otherwise).
  std::string good_login(Instant at, const char* from = "127.0.0.1", const TokenHeaders& h = {}) {
    HttpAnswer a = post_login(kPassword, at, from, h);
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return {};
    return kit::json::parse(a.body).at("sessionToken").get<std::string>();
  }
};

}  // namespace lk::test
