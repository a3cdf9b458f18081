// Cutting text where the user sees characters end: grapheme clusters, so an emoji
// sequence or a letter with combining marks is never split.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::updater {

// The first `limit` grapheme clusters of well-formed UTF-8 `text` (all of it when shorter).
std::string firstGraphemes(std::string_view text, std::size_t limit);

}  // namespace quorvel::updater
