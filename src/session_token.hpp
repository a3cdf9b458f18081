// Where a request may carry its session token: the Authorization header, the WebSocket
// subprotocol list and the session cookie. Takes raw header values, so it stays free of
// the HTTP library.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace lk {

inline constexpr std::string_view kSessionCookie = "larkspire_session";
inline constexpr std::string_view kProtocolTokenPrefix = "auth.";

// Every value of the headers that can carry a token, in the order received.
struct TokenHeaders {
  std::vector<std::string_view> authorization;
  std::vector<std::string_view> websocket_protocol;  // Sec-WebSocket-Protocol
  std::vector<std::string_view> cookie;
};

// A header value that reads as text: visible ASCII and tabs only.
bool is_header_text(std::string_view value);

// The one "larkspire_session" cookie holding 64 hex digits; none when a value is not
// text, when the cookie appears twice, or when its value has another shape.
std::optional<std::string_view> cookie_token(const TokenHeaders& h);
// "Bearer " (exactly so) and 64 hex digits in the first Authorization header.
std::optional<std::string_view> bearer_token(const TokenHeaders& h);
// The first subprotocol item "auth." + 64 hex digits; a value that is not text stops
// the search.
std::optional<std::string_view> protocol_token(const TokenHeaders& h);

}  // namespace lk
