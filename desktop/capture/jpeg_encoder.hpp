// BGRX frames to JPEG with TurboJPEG (4:2:0, fast DCT), the timing comment inserted
// after the start marker. Used on the capture queue only: it keeps one compressor and
// one output buffer across frames, so a frame costs no allocation but the stored bytes.
#pragma once

#include <cstdint>
#include <variant>

#include "desktop/capture/capture.hpp"

namespace larkspire::desktop {

class JpegEncoder {
 public:
  enum class Failure { conversion, encoderUnavailable, encoding };

  JpegEncoder() = default;
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // `quality` 0...1 maps to TurboJPEG's 1...100 as round(quality x 100).
  std::variant<SharedBytes, Failure> encode(const PixelBuffer& frame, double quality, std::uint64_t captureMillis);

  static int turboQuality(double quality);

 private:
  void* handle_ = nullptr;  // tjhandle
  unsigned char* out_ = nullptr;
  unsigned long outCapacity_ = 0;
};

}  // namespace larkspire::desktop
