// Whether bytes are exactly one complete, decodable, still PNG image within the
// clipboard's size limits. The whole image is decoded, one row at a time, so memory
// stays at one row however large the image claims to be.
#pragma once

#include <cstdint>
#include <span>

namespace larkspire::desktop {

inline constexpr std::uint32_t kImageSideLimit = 16384;
inline constexpr std::uint64_t kImageAreaLimit = 16'777'216;

bool isOneStillPng(std::span<const std::uint8_t> bytes);

}  // namespace larkspire::desktop
