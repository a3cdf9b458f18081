// Small builders and readers for the video tests: hvcC records made field by field, and
// a walk of MP4 boxes by path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mp4test {

using Bytes = std::vector<std::uint8_t>;

struct HvcCSpec {
  std::uint8_t profileByte = 0x01;  // space 0, main tier, profile 1
  std::uint32_t compatibility = 0x60000000;
  std::uint8_t constraints[6] = {0xB0, 0, 0, 0, 0, 0};
  std::uint8_t level = 123;
  std::uint8_t lengthSizeByte = 0x0F;  // low two bits 3: 4-byte NAL lengths
  std::vector<int> arrays = {32, 33, 34};
};

inline Bytes hvcC(const HvcCSpec& s = {}) {
  Bytes b = {1, s.profileByte, std::uint8_t(s.compatibility >> 24), std::uint8_t(s.compatibility >> 16),
             std::uint8_t(s.compatibility >> 8), std::uint8_t(s.compatibility)};
  b.insert(b.end(), s.constraints, s.constraints + 6);
  b.push_back(s.level);
  b.insert(b.end(), {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, s.lengthSizeByte});
  b.push_back(std::uint8_t(s.arrays.size()));
  for (int type : s.arrays) {
    b.insert(b.end(), {std::uint8_t(0x80 | type), 0, 1, 0, 3, std::uint8_t(type << 1), 1, 0xAA});
  }
  return b;
}

inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct Box {
  std::size_t offset = 0, size = 0;  // of the whole box within the buffer searched
  std::span<const std::uint8_t> payload;
};

// Top-level boxes of `b`, in order.
inline std::vector<std::pair<std::string, Box>> boxes(std::span<const std::uint8_t> b) {
  std::vector<std::pair<std::string, Box>> out;
  for (std::size_t at = 0; at + 8 <= b.size();) {
    std::size_t size = be32(b, at);
    if (size < 8 || size > b.size() - at) break;
    out.push_back({std::string(reinterpret_cast<const char*>(b.data() + at + 4), 4),
                   Box{at, size, b.subspan(at + 8, size - 8)}});
    at += size;
  }
  return out;
}

// "moov/trak/tkhd": the payload of the first box on that path; container payloads that
// start with fields (stsd, dref, hvc1) are entered at their known offsets.
inline std::optional<Box> find(std::span<const std::uint8_t> b, std::string_view path) {
  auto slash = path.find('/');
  auto name = path.substr(0, slash);
  for (auto& [type, box] : boxes(b)) {
    if (type != name) continue;
    if (slash == std::string_view::npos) return box;
    std::size_t skip = type == "stsd" || type == "dref" ? 8 : type == "hvc1" ? 78 : 0;
    return find(box.payload.subspan(skip), path.substr(slash + 1));
  }
  return std::nullopt;
}

}  // namespace mp4test
