#include "desktop/video/hevc_parameters.hpp"

#include <cstdio>

#include "desktop/video/media_error.hpp"

namespace larkspire::desktop {

namespace {

constexpr int kVps = 32, kSps = 33, kPps = 34;

unsigned be16(std::span<const std::uint8_t> b, std::size_t at) { return unsigned(b[at]) << 8 | b[at + 1]; }

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

int nalType(std::uint8_t firstByte) { return (firstByte >> 1) & 0x3F; }

std::uint32_t reverseBits(std::uint32_t v) {
  std::uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}

}  // namespace

std::string parseHvcC(std::span<const std::uint8_t> record) {
  if (record.size() < 23 || record.size() > 65'536 || record[0] != 1 || (record[21] & 3) != 3)
    throw MediaError("HEVC 配置无效或不是 4 字节 NAL 长度格式");
  bool seen[3] = {false, false, false};
  std::size_t at = 23;
  for (unsigned a = 0, arrays = record[22]; a < arrays; ++a) {
    if (record.size() - at < 3) throw MediaError("HEVC 参数数组不完整");
    int type = record[at] & 0x3F;
    unsigned count = be16(record, at + 1);
    at += 3;
    if (count == 0) throw MediaError("HEVC 参数数组为空");
    for (unsigned n = 0; n < count; ++n) {
      if (record.size() - at < 2) throw MediaError("HEVC 参数长度无效");
      std::size_t length = be16(record, at);
      at += 2;
      if (length < 2 || length > record.size() - at || nalType(record[at]) != type)
        throw MediaError("HEVC 参数内容无效");
      at += length;
    }
    if (type >= kVps && type <= kPps) seen[type - kVps] = true;
  }
  if (at != record.size() || !seen[0] || !seen[1] || !seen[2]) throw MediaError("HEVC 缺少 VPS/SPS/PPS");

  std::string codec = "hvc1.";
  static const char* const spaces[] = {"", "A", "B", "C"};
  codec += spaces[record[1] >> 6];
  codec += std::to_string(record[1] & 0x1F) + ".";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", reverseBits(be32(record, 2)));
  codec += hex;
  codec += (record[1] & 0x20) ? ".H" : ".L";
  codec += std::to_string(record[12]);
  int last = 11;
  while (last >= 6 && record[last] == 0) --last;
  for (int i = 6; i <= last; ++i) {
    std::snprintf(hex, sizeof hex, ".%02X", record[i]);
    codec += hex;
  }
  return codec;
}

std::vector<std::uint8_t> checkNALUnits(std::vector<std::uint8_t> frame) {
  std::span<const std::uint8_t> b(frame);
  bool picture = false, removed = false;
  // Kept units as (offset, length) of their prefixed form, so nothing is copied unless a
  // parameter set has to go.
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  for (std::size_t at = 0; at < b.size();) {
    if (b.size() - at < 4) throw MediaError("HEVC NAL 长度不完整");
    std::uint32_t length = be32(b, at);
    if (length < 2 || length > b.size() - at - 4) throw MediaError("HEVC NAL 数据不完整");
    int type = nalType(b[at + 4]);
    if (type >= kVps && type <= kPps) {
      removed = true;
    } else {
      if (type < kVps) picture = true;
      kept.emplace_back(at, 4 + std::size_t(length));
    }
    at += 4 + std::size_t(length);
  }
  if (!picture) throw MediaError("HEVC 分片没有画面");
  if (!removed) return frame;
  std::vector<std::uint8_t> out;
  std::size_t total = 0;
  for (auto& k : kept) total += k.second;
  out.reserve(total);
  for (auto& [at, n] : kept) out.insert(out.end(), frame.begin() + at, frame.begin() + at + n);
  return out;
}

}  // namespace larkspire::desktop
