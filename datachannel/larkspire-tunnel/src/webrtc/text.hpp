// Texts that come out of the library as C strings.
#pragma once

#include <string>
#include <string_view>

namespace larkspire::webrtc {

// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so that a
// log line or event built from it is always valid text.
std::string with_replacement(std::string_view s);

}  // namespace larkspire::webrtc
