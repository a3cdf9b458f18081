// The encoder's hvcC record and frames: the first byte picks which reader gets the rest.
// The NAL unit filter keeps only whole units of the frame, never more bytes than it had.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "desktop/video/hevc_parameters.hpp"
#include "desktop/video/media_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  try {
    if (data[0] & 1) {
      auto codecs = larkspire::desktop::parseHvcC(rest);
      FUZZ_CHECK(codecs.rfind("hvc1.", 0) == 0);
    } else {
      auto kept = larkspire::desktop::checkNALUnits(std::vector<std::uint8_t>(rest.begin(), rest.end()));
      FUZZ_CHECK(kept.size() <= rest.size());
    }
  } catch (const larkspire::desktop::MediaError&) {
  }
  return 0;
}
