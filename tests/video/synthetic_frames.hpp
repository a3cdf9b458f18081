// Moving test pictures as the capture would hand them to the encoder, in each of the
// pixel formats the encoder takes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "desktop/platform/frame_source.hpp"

namespace videotest {

using larkspire::desktop::PixelBuffer;
using larkspire::desktop::PixelFormat;

// A diagonal gradient with a bright square that moves with `index`.
inline PixelBuffer syntheticFrame(int w, int h, int index, PixelFormat format = PixelFormat::i420) {
  auto lumaAt = [&](int x, int y) {
    bool square = x >= (index * 7) % (w - 16) && x < (index * 7) % (w - 16) + 16 && y >= h / 3 && y < h / 3 + 16;
    return std::uint8_t(square ? 235 : 16 + ((x + y + index * 3) % 200));
  };
  PixelBuffer b;
  b.format = format;
  b.width = w;
  b.height = h;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto mem = std::make_shared<std::vector<std::uint8_t>>();
  if (format == PixelFormat::bgrx) {
    mem->resize(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = mem->data() + (std::size_t(y) * w + x) * 4;
        p[0] = std::uint8_t(x * 255 / w), p[1] = lumaAt(x, y), p[2] = std::uint8_t(y * 255 / h), p[3] = 255;
      }
    b.planes = {mem->data(), nullptr, nullptr};
    b.strides = {w * 4, 0, 0};
  } else {
    mem->resize(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
    std::uint8_t* y = mem->data();
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) y[std::size_t(r) * w + x] = lumaAt(x, r);
    std::uint8_t* c = y + std::size_t(w) * h;
    for (std::size_t i = 0; i < 2 * std::size_t(cw) * ch; ++i) c[i] = std::uint8_t(96 + (i + index) % 64);
    if (format == PixelFormat::i420) {
      b.planes = {y, c, c + std::size_t(cw) * ch};
      b.strides = {w, cw, cw};
    } else {
      b.planes = {y, c, nullptr};
      b.strides = {w, 2 * cw, 0};
    }
  }
  b.owner = mem;
  return b;
}

}  // namespace videotest
