// yamux frame headers: 12 bytes, big-endian, in front of every frame of a session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::frp::yamux {

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

enum Flags : std::uint16_t { syn = 1, ack = 2, fin = 4, rst = 8 };

// GoAway codes.
enum class GoAway : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

struct Header {
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;  // payload bytes (Data), window delta, ping value or GoAway code
};

std::array<std::uint8_t, kHeaderSize> encode(const Header& h);
// Nothing for a version other than 0 or an unknown type.
std::optional<Header> decode(const std::uint8_t* p);

}  // namespace quorvel::frp::yamux
