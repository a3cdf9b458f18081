// The viewer's typed text on its way to key events: its limit in user-perceived
// characters and its cut into UTF-16 chunks that never split a surrogate pair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::desktop {

inline constexpr std::size_t kMaxTypedCharacters = 2000;
inline constexpr std::size_t kTextChunkUnits = 64;

// UTF-8 (as the JSON reader hands it over, so valid) to UTF-16.
std::u16string toUtf16(std::string_view utf8);

// Whether `text` holds at most `limit` extended grapheme clusters.
bool withinCharacters(std::u16string_view text, std::size_t limit);

// In order, at most kTextChunkUnits units each; a chunk that is not the last ends one unit
// earlier when its last unit would be a high surrogate.
std::vector<std::u16string_view> textChunks(std::u16string_view text);

}  // namespace larkspire::desktop
