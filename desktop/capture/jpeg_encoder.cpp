#include "desktop/capture/jpeg_encoder.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "desktop/capture/jpeg_timing_comment.hpp"

namespace larkspire::desktop {

JpegEncoder::~JpegEncoder() {
  if (out_) tjFree(out_);
  if (handle_) tjDestroy(handle_);
}

int JpegEncoder::turboQuality(double quality) {
  if (!std::isfinite(quality)) return 62;
  return std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
}

std::variant<SharedBytes, JpegEncoder::Failure> JpegEncoder::encode(const PixelBuffer& frame, double quality,
                                                                    std::uint64_t captureMillis) {
  if (frame.format != PixelFormat::bgrx || !frame.planes[0] || frame.width <= 0 || frame.height <= 0 ||
      frame.strides[0] < frame.width * 4)
    return Failure::conversion;
  if (!handle_) handle_ = tjInitCompress();
  if (!handle_) return Failure::encoderUnavailable;

  // The worst case for this size, so the compressor never reallocates the buffer.
  const unsigned long need = tjBufSize(frame.width, frame.height, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return Failure::encoding;
  if (need > outCapacity_) {
    if (out_) tjFree(out_);
    out_ = tjAlloc(static_cast<int>(need));
    outCapacity_ = out_ ? need : 0;
    if (!out_) return Failure::encoderUnavailable;
  }
  unsigned char* out = out_;
  unsigned long size = outCapacity_;
  int rc = tjCompress2(handle_, frame.planes[0], frame.width, frame.strides[0], frame.height, TJPF_BGRX, &out,
                       &size, TJSAMP_420, turboQuality(quality), TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (rc != 0 || out != out_ || size == 0) return Failure::encoding;

  auto bytes = std::make_shared<Bytes>();
  if (size >= 3 && out[0] == 0xFF && out[1] == 0xD8) {
    // The stored image is built once at its final size: start marker, comment, then
    // the compressor's bytes from offset 2 unchanged.
    bytes->resize(size + JpegTimingComment::size);
    std::uint8_t* p = bytes->data();
    p[0] = 0xFF;
    p[1] = 0xD8;
    const auto comment = JpegTimingComment{captureMillis}.bytes();
    std::memcpy(p + 2, comment.data(), comment.size());
    std::memcpy(p + 2 + comment.size(), out + 2, size - 2);
  } else {
    bytes->assign(out, out + size);
  }
  return SharedBytes(std::move(bytes));
}

}  // namespace larkspire::desktop
