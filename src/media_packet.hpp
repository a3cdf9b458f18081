// The host's check of every HEVC video packet from the desktop engine before a byte of
// it reaches a browser or the debug stream: framing, the header and its values, and the
// order and sizes of the top-level MP4 boxes. The boxes' insides are not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kit/json.hpp"
#include "kit/result.hpp"

namespace lk {

inline constexpr std::size_t kVideoPacketLimit = 8'388'608;

struct VideoHeader {
  bool reset = false;
  std::string codec;
  std::uint16_t width = 0, height = 0;
  std::uint8_t fps = 0;
  std::uint32_t bitrate = 0;
  bool hardware = false;
};

struct CheckedPacket {
  VideoHeader header;
  // The media bytes: the initialization segment when reset, then the fragment.
  std::size_t media_offset = 0, media_length = 0;
};

// Pure; the error is the text that ends the viewer session.
kit::Result<CheckedPacket> parse_packet(std::span<const std::uint8_t> packet);

// The seven members with the values read, for the "video" message.
kit::json::Json video_header_json(const VideoHeader& header);

}  // namespace lk
