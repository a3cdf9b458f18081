// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace kit::utf8 {

bool valid(std::string_view s);

}  // namespace kit::utf8
