// Tokens of the web server (session tokens, salts, host instance ids, debug tokens):
// 32 bytes from the operating system's random source as 64 lowercase hex digits.
#pragma once

#include <string_view>

#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace lk {

inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kTokenChars = 2 * kTokenBytes;
inline constexpr const char* kRandomUnavailable = "系统随机数不可用";

// A fresh token, or "系统随机数不可用" when the random source fails. The raw bytes are
// wiped before returning.
kit::Result<kit::SecretString> new_token();

// Exactly 64 hexadecimal digits, upper or lower case: the shape a presented token must have.
bool is_token_text(std::string_view text);

// Lowercase hex of `n` bytes into `out` (2n chars).
void hex_lower(const unsigned char* bytes, std::size_t n, char* out);

}  // namespace lk
