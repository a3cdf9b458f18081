#include "desktop/video/video_packet.hpp"

#include "desktop/video/mp4_writer.hpp"
#include "kit/json.hpp"

namespace larkspire::desktop {

std::string videoHeaderJson(const VideoHeader& h) {
  return kit::json::dump({{"reset", h.reset},
                          {"codec", h.codec},
                          {"width", h.width},
                          {"height", h.height},
                          {"fps", h.fps},
                          {"bitrate", h.bitrate},
                          {"hardware", h.hardware}});
}

std::vector<std::uint8_t> buildVideoPacket(const VideoHeader& header, std::span<const std::uint8_t> initialization,
                                           std::uint32_t sequence, std::uint64_t decodeTime,
                                           std::span<const std::uint8_t> sample, bool keyFrame) {
  const std::string json = videoHeaderJson(header);
  const std::size_t init = header.reset ? initialization.size() : 0;
  std::vector<std::uint8_t> packet;
  packet.reserve(4 + json.size() + init + kFragmentOverhead + sample.size() + 128);
  auto length = bigEndianLength(std::uint32_t(json.size()));
  packet.insert(packet.end(), length.begin(), length.end());
  packet.insert(packet.end(), json.begin(), json.end());
  if (header.reset) packet.insert(packet.end(), initialization.begin(), initialization.end());
  mediaFragment(packet, sequence, decodeTime, 1000, sample, keyFrame);
  return packet;
}

}  // namespace larkspire::desktop
