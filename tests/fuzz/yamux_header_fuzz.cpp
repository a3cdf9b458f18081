// yamux frame headers: a header that decodes encodes back to the same 12 bytes.
#include <cstdint>
#include <cstring>

#include "frp-embedded/yamux_frame.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::frp::yamux;
  for (; size >= kHeaderSize; data += kHeaderSize, size -= kHeaderSize) {
    auto h = decode(data);
    FUZZ_CHECK(h.has_value() == (data[0] == 0 && data[1] <= 3));
    if (!h) continue;
    auto again = encode(*h);
    FUZZ_CHECK(std::memcmp(again.data(), data, kHeaderSize) == 0);
  }
  return 0;
}
