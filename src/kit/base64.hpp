// Standard Base64 (RFC 4648 alphabet, "=" padding) with a strict decoder: OpenSSL's
// decoder skips line breaks and blanks, and the clipboard must refuse them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// Appends the text to `out`, which can then hold it without another copy.
void encode_into(std::string& out, std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The length that encode gives for `n` bytes.
constexpr std::size_t encoded_length(std::size_t n) { return (n + 2) / 3 * 4; }

// Nothing unless `text` is whole groups of four alphabet characters, padding only at the
// end (one or two "="), and the unused bits of the last character zero: every byte
// string has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace kit::base64
