#include "media_packet.hpp"

#include <algorithm>
#include <string_view>

namespace lk {

namespace {

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::optional<VideoHeader> read_header(std::string_view text) {
  auto j = kit::json::try_parse(text);
  if (!j) return std::nullopt;
  try {
    kit::json::ObjectReader r(*j, "video header");
    VideoHeader h;
    h.reset = r.req<bool>("reset");
    h.codec = r.req<std::string>("codec");
    h.width = r.req<std::uint16_t>("width");
    h.height = r.req<std::uint16_t>("height");
    h.fps = r.req<std::uint8_t>("fps");
    h.bitrate = r.req<std::uint32_t>("bitrate");
    h.hardware = r.req<bool>("hardware");
    r.finish();
    return h;
  } catch (const kit::json::ReadError&) {
    return std::nullopt;
  }
}

bool codec_ok(std::string_view c) {
  if (c.size() > 80 || !c.starts_with("hvc1.")) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.';
  });
}

// The host's own engine encodes in software (there is no hardware HEVC encoder to insist
// on), so "hardware" is read but any value is accepted.
bool values_ok(const VideoHeader& h) {
  return codec_ok(h.codec) && h.width >= 2 && h.width <= 8192 && h.height >= 2 && h.height <= 8192 && h.fps >= 1 &&
         h.fps <= 60 && h.bitrate >= 800'000 && h.bitrate <= 16'000'000;
}

}  // namespace

kit::Result<CheckedPacket> parse_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < 4 || packet.size() > kVideoPacketLimit) return kit::fail("HEVC 分片大小无效");
  const std::uint32_t h = be32(packet, 0);
  if (h < 2 || h > 4096 || packet.size() <= 4 + std::size_t(h)) return kit::fail("HEVC 分片头无效");
  auto header = read_header(std::string_view(reinterpret_cast<const char*>(packet.data() + 4), h));
  if (!header) return kit::fail("HEVC 分片元数据无效");
  if (!values_ok(*header)) return kit::fail("HEVC 格式参数无效");

  static constexpr std::string_view with_init[] = {"ftyp", "moov", "moof", "mdat"};
  static constexpr std::string_view fragment_only[] = {"moof", "mdat"};
  std::span<const std::string_view> expected =
      header->reset ? std::span<const std::string_view>(with_init) : std::span<const std::string_view>(fragment_only);
  const std::size_t media = 4 + std::size_t(h);
  std::size_t at = media;
  for (auto type : expected) {
    const std::size_t left = packet.size() - at;
    if (left < 8 || std::string_view(reinterpret_cast<const char*>(packet.data() + at + 4), 4) != type)
      return kit::fail("HEVC MP4 分片结构无效");
    const std::uint32_t size = be32(packet, at);
    if (size < 9 || size > left) return kit::fail("HEVC MP4 box 大小无效");
    at += size;
  }
  if (at != packet.size()) return kit::fail("HEVC 分片存在多余数据");
  return CheckedPacket{std::move(*header), media, packet.size() - media};
}

kit::json::Json video_header_json(const VideoHeader& h) {
  return {{"reset", h.reset}, {"codec", h.codec},     {"width", h.width},      {"height", h.height},
          {"fps", h.fps},     {"bitrate", h.bitrate}, {"hardware", h.hardware}};
}

}  // namespace lk
