// The comment segment every stored JPEG carries right after its start marker: FF FE,
// the length 00 0E, "QVRT", and the capture time in milliseconds since the Unix epoch
// as a big-endian 64-bit number. The viewer reads it to measure the frame's age.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace larkspire::desktop {

struct JpegTimingComment {
  static constexpr std::size_t size = 16;
  std::uint64_t captureMillis = 0;

  std::array<std::uint8_t, size> bytes() const;
  // The comment at bytes 2...17 of `jpeg`, when there is one.
  static std::optional<JpegTimingComment> read(std::span<const std::uint8_t> jpeg);
};

}  // namespace larkspire::desktop
