// One encoded frame as the viewer receives it: the 4-byte header length, the JSON
// `VideoHeader`, the initialization segment when the stream was reset, then the fragment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace larkspire::desktop {

struct VideoHeader {
  bool reset = false;
  std::string codec;
  int width = 0, height = 0, fps = 0;
  std::int64_t bitrate = 3'500'000;
  bool hardware = false;
};

std::string videoHeaderJson(const VideoHeader& header);

// Assembled once, in a buffer of exact capacity (plus a little slack). `initialization`
// is written only when the header says reset.
std::vector<std::uint8_t> buildVideoPacket(const VideoHeader& header, std::span<const std::uint8_t> initialization,
                                           std::uint32_t sequence, std::uint64_t decodeTime,
                                           std::span<const std::uint8_t> sample, bool keyFrame);

}  // namespace larkspire::desktop
