#include "desktop/clipboard/png_check.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include "desktop/clipboard/spng_ctx.hpp"

namespace larkspire::desktop {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The chunk layout: every chunk inside the bytes, an IEND, and no animation control
// (an APNG would otherwise pass as its first frame, and the clipboard holds one image).
bool chunksAreOneStillImage(std::span<const std::uint8_t> b) {
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    std::uint64_t length = be32(&b[at]);
    const std::uint8_t* type = &b[at + 4];
    if (length > b.size() - at - 12) return false;
    if (std::memcmp(type, "acTL", 4) == 0 || std::memcmp(type, "fcTL", 4) == 0 || std::memcmp(type, "fdAT", 4) == 0)
      return false;
    if (std::memcmp(type, "IEND", 4) == 0) return true;
    at += 12 + length;
  }
  return false;
}

}  // namespace

bool isOneStillPng(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 32 || std::memcmp(bytes.data(), kSignature, 8) != 0) return false;
  if (!chunksAreOneStillImage(bytes)) return false;

  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return false;
  spng_ctx* c = ctx.get();
  // Ancillary chunks with a bad checksum fail the image too: "complete" means all of it.
  spng_set_crc_action(c, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_image_limits(c, kImageSideLimit, kImageSideLimit);
  // The file is at most 4 MiB, so no chunk can honestly claim more.
  spng_set_chunk_limits(c, bytes.size(), bytes.size());
  if (spng_set_png_buffer(c, bytes.data(), bytes.size())) return false;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(c, &ihdr)) return false;
  if (ihdr.width < 1 || ihdr.height < 1 || ihdr.width > kImageSideLimit || ihdr.height > kImageSideLimit ||
      std::uint64_t(ihdr.width) * ihdr.height > kImageAreaLimit)
    return false;

  // The stored pixel format as it is: the check needs every row decoded, not converted.
  const int fmt = SPNG_FMT_RAW;
  std::size_t imageSize = 0;
  if (spng_decoded_image_size(c, fmt, &imageSize) || imageSize % ihdr.height) return false;
  if (spng_decode_image(c, nullptr, 0, fmt, SPNG_DECODE_PROGRESSIVE)) return false;
  std::vector<std::uint8_t> row(imageSize / ihdr.height);
  int rc;
  do {
    rc = spng_decode_row(c, row.data(), row.size());
  } while (rc == 0);
  if (rc != SPNG_EOI) return false;
  // The chunks after the image data, up to IEND, must read as well.
  return spng_decode_chunks(c) == 0;
}

}  // namespace larkspire::desktop
