// Pixel work of the frame sources: scaling and conversion with libyuv, the cursor drawn
// over a frame, and a fingerprint that tells whether a frame's pixels changed without
// keeping a copy of the previous frame.
#pragma once

#include <cstdint>
#include <vector>

namespace larkspire::desktop::pixels {

// BGRX to BGRX at another size (box filter: every source pixel counts, which keeps thin
// lines and text legible when a large screen is scaled down).
bool scaleBgrx(const std::uint8_t* src, int srcStride, int srcWidth, int srcHeight, std::uint8_t* dst, int dstStride,
               int dstWidth, int dstHeight);

// BGRX to 4:2:0 bi-planar (luma, then interleaved U and V), BT.601 video range.
bool bgrxToNv12(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                std::uint8_t* uv, int uvStride);

// BGRX to 4:2:0 planar (Y, U, V), BT.601 video range: the video encoder's input.
bool bgrxToI420(const std::uint8_t* src, int srcStride, int width, int height, std::uint8_t* y, int yStride,
                std::uint8_t* u, int uStride, std::uint8_t* v, int vStride);

// A cursor image: premultiplied ARGB words (B, G, R, A in memory, like BGRX).
struct CursorImage {
  int width = 0, height = 0;
  int hotX = 0, hotY = 0;
  std::vector<std::uint32_t> argb;
};

// Draws `cursor` with its hot spot at (x, y) of the frame, clipped to the frame.
void drawCursor(std::uint8_t* frame, int stride, int width, int height, const CursorImage& cursor, int x, int y);

// A 64-bit fingerprint of `rows` rows of `rowBytes` bytes each.
std::uint64_t fingerprint(const std::uint8_t* data, int rowBytes, int rows, int stride);

}  // namespace larkspire::desktop::pixels
