#include "desktop/clipboard/tiff_to_png.hpp"

#include <tiffio.h>

#include <bit>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "desktop/clipboard/png_check.hpp"
#include "desktop/clipboard/spng_ctx.hpp"

namespace larkspire::desktop {

namespace {

// The TIFF read straight from the clipboard's bytes.
struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  toff_t at = 0;
};

tmsize_t readProc(thandle_t h, void* out, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n < 0 || f->at >= f->bytes.size()) return 0;
  std::size_t take = std::min<std::size_t>(std::size_t(n), f->bytes.size() - f->at);
  std::memcpy(out, f->bytes.data() + f->at, take);
  f->at += take;
  return tmsize_t(take);
}
tmsize_t writeProc(thandle_t, void*, tmsize_t) { return 0; }
toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->at : f->bytes.size();
  toff_t to = base + off;
  if (to > f->bytes.size()) return toff_t(-1);
  f->at = to;
  return to;
}
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// libtiff's messages would name what the clipboard holds; they are dropped.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeRgbaPng(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                       std::uint32_t height) {
  SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::nullopt;
  spng_ctx* c = ctx.get();
  if (spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1)) return std::nullopt;
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (spng_set_ihdr(c, &ihdr)) return std::nullopt;
  if (spng_encode_image(c, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) return std::nullopt;
  std::size_t n = 0;
  int err = 0;
  void* out = spng_get_png_buffer(c, &n, &err);
  if (!out || err) {
    std::free(out);
    return std::nullopt;
  }
  std::vector<std::uint8_t> png(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + n);
  std::free(out);
  return png;
}

TiffConversion tiffToPng(std::span<const std::uint8_t> tiff) {
  TiffConversion result;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return result;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
  // No single allocation beyond the largest raster the limits allow.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(kImageAreaLimit * 4 + 4096));
  MemoryFile file{tiff};
  // "m": no memory mapping; the procedures read the span itself.
  std::unique_ptr<TIFF, TiffClose> t(TIFFClientOpenExt("clipboard", "rm", &file, readProc, writeProc, seekProc,
                                                       closeProc, sizeProc, mapProc, unmapProc, options.get()));
  if (!t) return result;
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h)) return result;
  if (w < 1 || h < 1 || w > kImageSideLimit || h > kImageSideLimit || std::uint64_t(w) * h > kImageAreaLimit)
    return result;
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) return result;
  // Each pixel is A<<24 | B<<16 | G<<8 | R: in memory R, G, B, A on a little-endian machine.
  if constexpr (std::endian::native == std::endian::big)
    for (auto& p : raster) p = __builtin_bswap32(p);
  auto png = encodeRgbaPng({reinterpret_cast<const std::uint8_t*>(raster.data()), raster.size() * 4}, w, h);
  if (!png) {
    result.outcome = TiffConversion::Outcome::encodeFailed;
    return result;
  }
  result.outcome = TiffConversion::Outcome::converted;
  result.png = std::move(*png);
  return result;
}

}  // namespace larkspire::desktop
