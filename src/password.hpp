// The access password: its rule, and the salted digest that stands in for it.
#pragma once

#include <string_view>

#include "kit/secret.hpp"

namespace lk {

inline constexpr std::size_t kPasswordMinChars = 6;
inline constexpr std::size_t kPasswordMaxBytes = 256;

// At least 6 Unicode scalar values, at most 256 bytes of UTF-8, no NUL. Text that is not
// well-formed UTF-8 fails: it has no character count to check.
bool valid_password(std::string_view text);

// SHA-256 over the salt's characters followed by the password's bytes (32 bytes).
kit::SecretBytes password_digest(std::string_view salt, std::string_view password);

}  // namespace lk
