#include "session_token.hpp"

#include "http_white_space.hpp"
#include "token.hpp"

namespace lk {

namespace {

// Calls f(piece) for each piece of `s` split at `sep`; stops when f returns false.
template <class F>
bool each_piece(std::string_view s, char sep, F&& f) {
  while (true) {
    auto cut = s.find(sep);
    if (!f(s.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    s.remove_prefix(cut + 1);
  }
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  }
  return true;
}

std::optional<std::string_view> cookie_token(const TokenHeaders& h) {
  std::optional<std::string_view> found;
  for (std::string_view value : h.cookie) {
    if (!is_header_text(value)) return std::nullopt;
    bool usable = each_piece(value, ';', [&](std::string_view piece) {
      piece = trim_ows(piece);
      auto eq = piece.find('=');
      if (eq == std::string_view::npos || piece.substr(0, eq) != kSessionCookie) return true;
      std::string_view v = piece.substr(eq + 1);
      if (found || !is_token_text(v)) return false;
      found = v;
      return true;
    });
    if (!usable) return std::nullopt;
  }
  return found;
}

std::optional<std::string_view> bearer_token(const TokenHeaders& h) {
  static constexpr std::string_view scheme = "Bearer ";
  if (h.authorization.empty()) return std::nullopt;
  std::string_view v = h.authorization.front();
  if (!is_header_text(v) || !v.starts_with(scheme)) return std::nullopt;
  v.remove_prefix(scheme.size());
  if (!is_token_text(v)) return std::nullopt;
  return v;
}

std::optional<std::string_view> protocol_token(const TokenHeaders& h) {
  std::optional<std::string_view> found;
  for (std::string_view value : h.websocket_protocol) {
    if (!is_header_text(value)) return std::nullopt;
    each_piece(value, ',', [&](std::string_view item) {
      item = trim_ows(item);
      if (item.starts_with(kProtocolTokenPrefix) && is_token_text(item.substr(kProtocolTokenPrefix.size()))) {
        found = item.substr(kProtocolTokenPrefix.size());
        return false;
      }
      return true;
    });
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace lk
