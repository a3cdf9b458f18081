// The engine's video packets as the host checks them before they reach a browser: an
// accepted packet's media range lies inside the packet.
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "media_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = lk::parse_packet(std::span<const std::uint8_t>(data, size));
  if (!p) {
    FUZZ_CHECK(!p.error().empty());
    return 0;
  }
  FUZZ_CHECK(p->media_offset <= size);
  FUZZ_CHECK(p->media_length <= size - p->media_offset);
  return 0;
}
