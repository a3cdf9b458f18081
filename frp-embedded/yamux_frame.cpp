#include "yamux_frame.hpp"

namespace quorvel::frp::yamux {

std::array<std::uint8_t, kHeaderSize> encode(const Header& h) {
  std::array<std::uint8_t, kHeaderSize> b{};
  b[0] = 0;
  b[1] = static_cast<std::uint8_t>(h.type);
  b[2] = static_cast<std::uint8_t>(h.flags >> 8);
  b[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

std::optional<Header> decode(const std::uint8_t* p) {
  if (p[0] != 0 || p[1] > 3) return std::nullopt;
  Header h;
  h.type = static_cast<FrameType>(p[1]);
  h.flags = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  for (int i = 0; i < 4; ++i) {
    h.stream_id = (h.stream_id << 8) | p[4 + i];
    h.length = (h.length << 8) | p[8 + i];
  }
  return h;
}

}  // namespace quorvel::frp::yamux
