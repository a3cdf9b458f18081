// A TIFF from the clipboard (a screenshot, typically) as PNG: the first image, decoded
// within the clipboard's image limits and encoded again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace larkspire::desktop {

struct TiffConversion {
  enum class Outcome { converted, unreadable, encodeFailed } outcome = Outcome::unreadable;
  std::vector<std::uint8_t> png;
};

// `unreadable`: not a TIFF, outside the limits or not decodable; `encodeFailed`: the
// PNG could not be made.
TiffConversion tiffToPng(std::span<const std::uint8_t> tiff);

// RGBA, 8 bits a channel, rows top to bottom: the PNG, or nothing.
std::optional<std::vector<std::uint8_t>> encodeRgbaPng(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                       std::uint32_t height);

}  // namespace larkspire::desktop
