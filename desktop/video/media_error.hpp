// The failure of the video path (encoder, MP4 writer, NAL checks): one text, Chinese only,
// which becomes the encoder's failure and reaches the viewer as "mediaError".
#pragma once

#include <stdexcept>
#include <string>

namespace larkspire::desktop {

struct MediaError : std::runtime_error {
  explicit MediaError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace larkspire::desktop
