// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string>
#include <string_view>

namespace kit::utf8 {

bool valid(std::string_view s);

// `s` (valid UTF-8) without the Unicode White_Space characters at both ends, as a text
// editor or a hand-written file may leave them.
std::string_view trim_white_space(std::string_view s);

// `s` with every maximal invalid subsequence (the longest start of a well-formed sequence
// that breaks off, or else one byte) replaced by one U+FFFD, as WHATWG decoders and
// Unicode's recommended practice do: a peer sees the same text whoever decodes it.
std::string lossy(std::string_view s);

// The first `n` characters of `s` (valid UTF-8), fewer when it is shorter.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace kit::utf8
