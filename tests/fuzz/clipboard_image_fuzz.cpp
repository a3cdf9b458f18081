// The clipboard's image readers: the PNG check (every row decoded) and the TIFF
// conversion. A TIFF the converter accepts becomes a PNG the check accepts.
#include <cstdint>
#include <span>

#include "desktop/clipboard/png_check.hpp"
#include "desktop/clipboard/tiff_to_png.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)larkspire::desktop::isOneStillPng(bytes);
  auto converted = larkspire::desktop::tiffToPng(bytes);
  if (converted.outcome == larkspire::desktop::TiffConversion::Outcome::converted)
    FUZZ_CHECK(larkspire::desktop::isOneStillPng(converted.png));
  return 0;
}
