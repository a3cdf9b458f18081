// The frames of the visitor's data channel: one message is one frame or one piece of a
// fragmented frame.
//   byte 0     type: bits 0-6 the frame type, bit 7 set when more pieces follow
//   bytes 1-4  stream id, big-endian; the browser picks them
//   bytes 5-   payload
// The browser side belongs to an outer page, so this layout is a wire format: keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspire_tunnel::frames {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t HTTP_REQ = 0x01;
inline constexpr std::uint8_t HTTP_BODY = 0x02;
inline constexpr std::uint8_t HTTP_RESP = 0x03;
inline constexpr std::uint8_t HTTP_RESP_BODY = 0x04;
inline constexpr std::uint8_t HTTP_RESP_END = 0x05;
inline constexpr std::uint8_t HTTP_END = 0x06;
inline constexpr std::uint8_t WS_OPEN = 0x10;
inline constexpr std::uint8_t WS_MSG_TEXT = 0x11;
inline constexpr std::uint8_t WS_MSG_BIN = 0x12;
inline constexpr std::uint8_t WS_CLOSE = 0x13;
inline constexpr std::uint8_t WS_OPENED = 0x14;

inline constexpr std::uint8_t kMoreBit = 0x80;
inline constexpr std::size_t kHeaderBytes = 5;
// Pieces stay at 60,000 bytes with their header: what browsers' data channels take.
inline constexpr std::size_t kPiecePayload = 59'995;
inline constexpr std::size_t kReassemblyLimit = 64u << 20;  // bytes of one unfinished frame
// Unfinished frames held at once: every one may grow to the limit, so without a bound a
// visitor could open partial frames on many stream ids and hold memory without end.
inline constexpr std::size_t kMaxPartials = 256;
// Bytes held over all unfinished frames together.
inline constexpr std::size_t kReassemblyTotal = 64u << 20;

struct Parsed {
  std::uint8_t type;  // as sent, bit 7 included
  std::uint32_t stream_id;
  ByteView payload;
};

struct Frame {
  std::uint32_t stream_id;
  std::uint8_t type;  // bit 7 clear
  Bytes payload;
};

// The bytes of a text, without a copy.
inline ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Bytes encode(std::uint8_t type, std::uint32_t stream_id, ByteView payload);
inline Bytes encode(std::uint8_t type, std::uint32_t stream_id, std::string_view payload) {
  return encode(type, stream_id, bytes_of(payload));
}
// Pieces of at most kPiecePayload bytes, each a complete frame of the same type.
std::vector<Bytes> encode_split(std::uint8_t type, std::uint32_t stream_id, ByteView payload);
// The same cut, with bit 7 on every piece but the last: one message for the browser.
std::vector<Bytes> encode_chunked(std::uint8_t type, std::uint32_t stream_id, ByteView payload);

// Nothing for a message shorter than the header.
std::optional<Parsed> parse(ByteView message);

// Joins fragmented frames. Pieces of different frames may interleave; pieces of one frame
// (type and stream id) arrive in order, as the data channel delivers them.
class Reassembler {
 public:
  explicit Reassembler(std::size_t limit = kReassemblyLimit, std::size_t max_partials = kMaxPartials,
                       std::size_t total_limit = kReassemblyTotal)
      : limit_(limit), max_partials_(max_partials), total_limit_(total_limit) {}

  // A complete frame, or nothing while its pieces are still coming (or were dropped).
  std::optional<Frame> feed(ByteView message);

  std::size_t partials() const { return partial_.size(); }
  std::size_t held_bytes() const { return held_; }

 private:
  using Key = std::pair<std::uint8_t, std::uint32_t>;
  void drop(std::map<Key, Bytes>::iterator it);
  std::size_t limit_, max_partials_, total_limit_;
  std::size_t held_ = 0;
  std::map<Key, Bytes> partial_;
};

}  // namespace larkspire_tunnel::frames
