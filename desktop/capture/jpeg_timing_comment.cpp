#include "desktop/capture/jpeg_timing_comment.hpp"

#include <cstring>

namespace larkspire::desktop {

namespace {
constexpr std::uint8_t kHead[8] = {0xFF, 0xFE, 0x00, 0x0E, 'Q', 'V', 'R', 'T'};
}

std::array<std::uint8_t, JpegTimingComment::size> JpegTimingComment::bytes() const {
  std::array<std::uint8_t, size> out{};
  std::memcpy(out.data(), kHead, sizeof kHead);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(captureMillis >> (56 - 8 * i));
  return out;
}

std::optional<JpegTimingComment> JpegTimingComment::read(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 2 + size || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  if (std::memcmp(jpeg.data() + 2, kHead, sizeof kHead) != 0) return std::nullopt;
  JpegTimingComment c;
  for (int i = 0; i < 8; ++i) c.captureMillis = (c.captureMillis << 8) | jpeg[2 + 8 + i];
  return c;
}

}  // namespace larkspire::desktop
