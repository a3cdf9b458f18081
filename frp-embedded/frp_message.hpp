// frp's v1 message framing: one type byte, a signed 64-bit big-endian length, then that
// many bytes of a JSON object. The server's messages are read leniently (unknown keys,
// a repeated key: the last wins) so that a newer relay server does not break us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/json.hpp"

namespace quorvel::frp {

namespace msg {
inline constexpr char login = 'o';
inline constexpr char login_resp = '1';
inline constexpr char new_proxy = 'p';
inline constexpr char new_proxy_resp = '2';
inline constexpr char req_work_conn = 'r';
inline constexpr char new_work_conn = 'w';
inline constexpr char start_work_conn = 's';
inline constexpr char ping = 'h';
inline constexpr char pong = '4';
}  // namespace msg

inline constexpr std::size_t kFrameHeaderSize = 9;
inline constexpr std::int64_t kMaxMessageBytes = 10240;

struct Message {
  char type = 0;
  kit::json::Json body;
};

std::string encode_message(char type, const kit::json::Json& body);

enum class ParseState { need_more, done, refused };

// Takes one message from the front of `in`. On `done`, `consumed` is its byte count.
// Refused: a length below 0 or above the limit, or a body that is not a JSON object.
ParseState parse_message(std::string_view in, Message& out, std::size_t& consumed);

// A string member of a message, or "" when absent or of another type.
std::string text_field(const kit::json::Json& body, const char* key);

// Lower-case hex MD5 of the token's bytes followed by the decimal timestamp.
std::string privilege_key(std::string_view token, std::int64_t timestamp);

}  // namespace quorvel::frp
