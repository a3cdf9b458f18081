// The encoding of a viewer stream, as the browser, the desktop and the hello name it.
#pragma once

#include <optional>
#include <string_view>

namespace lk {

enum class MediaFormat { jpeg, hevc_fmp4 };

constexpr std::string_view media_format_name(MediaFormat f) {
  return f == MediaFormat::jpeg ? std::string_view("jpeg") : std::string_view("hevc-fmp4");
}

// Exactly the two names; anything else is no format.
constexpr std::optional<MediaFormat> parse_media_format(std::string_view name) {
  if (name == "jpeg") return MediaFormat::jpeg;
  if (name == "hevc-fmp4") return MediaFormat::hevc_fmp4;
  return std::nullopt;
}

}  // namespace lk
