#include "desktop/capture/video_encoder.hpp"

namespace larkspire::desktop {

VideoEncoderFactory unavailableVideoEncoders() {
  // The encoder's texts exist in Chinese only, like the rest of its failures.
  return [](int, int, int, std::shared_ptr<SerialQueue>) -> kit::Result<std::shared_ptr<VideoEncoder>> {
    return kit::fail("此版本尚未提供 HEVC 硬件编码器");
  };
}

}  // namespace larkspire::desktop
