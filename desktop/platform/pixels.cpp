#include "desktop/platform/pixels.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

namespace larkspire::desktop::pixels {

bool scaleBgrx(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight, std::uint8_t* dst, int dstStride,
               int dstWidth, int dstHeight) {
  // libyuv's "ARGB" is B, G, R, A in memory: BGRX as it is.
  return libyuv::ARGBScale(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight,
                           libyuv::kFilterBox) == 0;
}

bool bgrxToNv12(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                std::uint8_t* uv, int uvStride) {
  return libyuv::ARGBToNV12(src, srcStride, y, yStride, uv, uvStride, width, height) == 0;
}

bool bgrxToI420(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                std::uint8_t* u, int uStride, std::uint8_t* v, int vStride) {
  return libyuv::ARGBToI420(src, srcStride, y, yStride, u, uStride, v, vStride, width, height) == 0;
}

void drawCursor(std::uint8_t* frame, int stride, int width, int height, const CursorImage& cursor, int x, int y) {
  const int left = x - cursor.hotX, top = y - cursor.hotY;
  const int x0 = std::max(0, left), x1 = std::min(width, left + cursor.width);
  const int y0 = std::max(0, top), y1 = std::min(height, top + cursor.height);
  if (x0 >= x1 || y0 >= y1 || cursor.argb.size() < std::size_t(cursor.width) * std::size_t(cursor.height)) return;
  for (int row = y0; row < y1; ++row) {
    const std::uint32_t* s = cursor.argb.data() + std::size_t(row - top) * cursor.width + (x0 - left);
    std::uint8_t* d = frame + std::size_t(row) * stride + std::size_t(x0) * 4;
    for (int col = x0; col < x1; ++col, ++s, d += 4) {
      const std::uint32_t p = *s;
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      const std::uint32_t keep = 255 - a;
      // Premultiplied: source plus what the cursor leaves of the screen.
      d[0] = std::uint8_t(std::min<std::uint32_t>(255, (p & 0xFF) + (d[0] * keep + 127) / 255));
      d[1] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 8) & 0xFF) + (d[1] * keep + 127) / 255));
      d[2] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 16) & 0xFF) + (d[2] * keep + 127) / 255));
    }
  }
}

std::uint64_t fingerprint(const std::uint8_t* data, int rowBytes, int rows, int stride) {
  // Four independent multiply-rotate lanes over 64-bit words keep the multiplier busy;
  // a changed word changes its lane's value with overwhelming likelihood.
  constexpr std::uint64_t k1 = 0x9E3779B185EBCA87ULL, k2 = 0xC2B2AE3D27D4EB4FULL;
  std::uint64_t h[4] = {k1, k2, k1 ^ k2, k1 + k2};
  auto mix = [](std::uint64_t acc, std::uint64_t w) {
    acc ^= w * k2;
    acc = (acc << 31) | (acc >> 33);
    return acc * k1;
  };
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* p = data + std::size_t(r) * stride;
    int n = rowBytes;
    while (n >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, p, 32);
      h[0] = mix(h[0], w[0]);
      h[1] = mix(h[1], w[1]);
      h[2] = mix(h[2], w[2]);
      h[3] = mix(h[3], w[3]);
      p += 32;
      n -= 32;
    }
    while (n > 0) {
      std::uint64_t tail = 0;
      const int take = std::min(n, 8);
      std::memcpy(&tail, p, std::size_t(take));
      h[0] = mix(h[0], tail);
      p += take;
      n -= take;
    }
    h[1] = mix(h[1], std::uint64_t(r));
  }
  std::uint64_t out = h[0] ^ (h[1] * 3) ^ (h[2] * 5) ^ (h[3] * 7);
  out ^= out >> 29;
  return out * k1;
}

}  // namespace larkspire::desktop::pixels
