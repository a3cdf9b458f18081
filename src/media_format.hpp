// The encoding of a viewer stream, written in JSON as "jpeg" or "hevc-fmp4".
#pragma once

#include <optional>
#include <string_view>

namespace larkspire {

enum class MediaFormat { jpeg, hevc_fmp4 };

constexpr std::string_view media_format_text(MediaFormat f) { return f == MediaFormat::hevc_fmp4 ? "hevc-fmp4" : "jpeg"; }

// Exactly the two texts; anything else is refused.
constexpr std::optional<MediaFormat> parse_media_format(std::string_view text) {
  if (text == "jpeg") return MediaFormat::jpeg;
  if (text == "hevc-fmp4") return MediaFormat::hevc_fmp4;
  return std::nullopt;
}

}  // namespace larkspire
