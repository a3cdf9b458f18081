// Data-channel messages from a visitor: the frame reader and the reassembler.
// Input: messages, each a two-byte big-endian length and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frames.hpp"

using namespace larkspire_tunnel::frames;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limits, so that inputs of a few kilobytes reach every drop path.
  Reassembler r(512, 4, 1024);
  ByteView in(data, size);
  while (in.size() >= 2) {
    std::size_t n = (std::size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    n = std::min(n, in.size());
    ByteView msg = in.first(n);
    in = in.subspan(n);
    auto p = parse(msg);
    if ((p != std::nullopt) != (msg.size() >= kHeaderBytes)) std::abort();
    auto f = r.feed(msg);
    if (f && (f->type & kMoreBit)) std::abort();
    if (r.partials() > 4 || r.held_bytes() > 1024) std::abort();
    if (r.partials() == 0 && r.held_bytes() != 0) std::abort();
  }
  // Whatever is cut comes back whole.
  if (size >= 5) {
    auto pieces = encode_chunked(data[0] & 0x7F, 7, ByteView(data, size));
    Reassembler whole;
    std::optional<Frame> out;
    for (auto& m : pieces) out = whole.feed(m);
    if (!out || out->payload.size() != size || !std::equal(out->payload.begin(), out->payload.end(), data))
      std::abort();
  }
  return 0;
}
