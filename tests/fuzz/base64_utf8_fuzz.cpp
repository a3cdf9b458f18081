// Strict Base64 and the UTF-8 check. Decoding an encoding gives the bytes back; whatever
// the decoder takes, it encodes again to the very same text (there is one spelling).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kit/base64.hpp"
#include "kit/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto encoded = kit::base64::encode(bytes);
  FUZZ_CHECK(encoded.size() == kit::base64::encoded_length(size));
  auto round = kit::base64::decode(encoded);
  FUZZ_CHECK(round && std::equal(round->begin(), round->end(), bytes.begin(), bytes.end()));

  if (auto decoded = kit::base64::decode(text)) FUZZ_CHECK(kit::base64::encode(*decoded) == text);

  // A valid text stays valid when cut at a character boundary, never when cut inside one.
  if (kit::utf8::valid(text) && size > 0) {
    std::size_t cut = data[0] % size;
    bool boundary = cut == 0 || (data[cut] & 0xC0) != 0x80;
    FUZZ_CHECK(kit::utf8::valid(text.substr(0, cut)) == boundary);
  }
  return 0;
}
