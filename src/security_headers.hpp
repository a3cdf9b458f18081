// The headers every answer of the server carries, in this order, each replacing any
// value of the same name.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace lk {

inline const std::array<std::pair<std::string_view, std::string_view>, 6>& security_headers() {
  static const std::array<std::pair<std::string_view, std::string_view>, 6> headers{{
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"referrer-policy", "no-referrer"},
      {"permissions-policy", "camera=(), microphone=(), geolocation=(), xr=(self)"},
      {"content-security-policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; "
       "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
  }};
  return headers;
}

}  // namespace lk
