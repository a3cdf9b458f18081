// Images for the desktop clipboard's tests: PNG through the engine's own encoder, an
// animated PNG made from it, a truncated one, and TIFF files written with libtiff.
#pragma once

#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/clipboard/tiff_to_png.hpp"

namespace lk::test {

using Bytes = std::vector<std::uint8_t>;

// A w × h RGBA image; `noise` makes it hard to compress (so the file is large).
inline Bytes makePng(std::uint32_t w, std::uint32_t h, bool noise = false) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 0x80);
  if (noise) {
    std::uint32_t x = 12345;
    for (auto& b : rgba) b = std::uint8_t((x = x * 1664525u + 1013904223u) >> 24);
  }
  return *larkspire::desktop::encodeRgbaPng(rgba, w, h);
}

// The same PNG with an animation control chunk after IHDR, as an APNG has.
inline Bytes withAnimationChunk(const Bytes& png) {
  Bytes chunk = {0, 0, 0, 8, 'a', 'c', 'T', 'L', 0, 0, 0, 1, 0, 0, 0, 0};
  std::uint32_t crc = std::uint32_t(crc32(0, chunk.data() + 4, 12));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(std::uint8_t(crc >> s));
  Bytes out = png;
  out.insert(out.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
  return out;
}

// An RGB TIFF of w × h, one colour.
inline Bytes makeTiff(std::uint32_t w, std::uint32_t h) {
  char path[] = "/tmp/lk-clip-tiff-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  TIFF* t = TIFFOpen(path, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
  std::vector<std::uint8_t> row(std::size_t(w) * 3);
  for (std::uint32_t x = 0; x < w; ++x) row[3 * x] = 200, row[3 * x + 1] = 30, row[3 * x + 2] = std::uint8_t(x);
  for (std::uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), y, 0);
  TIFFClose(t);
  std::ifstream f(path, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(f)), {});
  std::remove(path);
  return out;
}

inline std::uint32_t be32at(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

}  // namespace lk::test
