// Tokens: 32 random bytes from the system's random source as 64 lowercase hex digits.
#pragma once

#include <string>

#include "kit/result.hpp"

namespace lk {
kit::Result<std::string> new_token();
}  // namespace lk
