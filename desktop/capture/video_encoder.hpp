// The video encoder as the capture drives it in HEVC media: one per stream start, fed
// the latest frame at the frame rate from the capture's timer, paused when the screen
// pauses, closed at every stop. Request threads take its packets and read its health
// and statistics; those calls take only the encoder's own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/capture/capture.hpp"
#include "desktop/platform/serial_queue.hpp"
#include "kit/result.hpp"

namespace larkspire::desktop {

struct EncoderHealth {
  bool ready = false;
  std::optional<std::string> failure;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // On the capture queue.
  virtual void submitFrame(const PixelBuffer& frame) = 0;
  // The input paused (screen blank or asleep, permission gone): outputs of frames
  // submitted before are discarded and the queue restarts at the next key frame.
  virtual void pauseInput() = 0;
  // Idempotent; no packet is queued after it.
  virtual void closeEncoder() = 0;
  // Any thread.
  virtual Bytes takePacket() = 0;
  virtual EncoderHealth encoderHealth() = 0;
  virtual std::map<std::string, double> encoderStatistics() = 0;
  virtual std::optional<std::uint64_t> mediaEpoch() = 0;
};

// Creates the encoder of one stream (width, height, fps; its output handled on the
// capture queue), or the failure text of its creation.
using VideoEncoderFactory = std::function<kit::Result<std::shared_ptr<VideoEncoder>>(
    int width, int height, int fps, std::shared_ptr<SerialQueue> queue)>;

// The factory of a build without a video encoder: every creation fails with its text.
VideoEncoderFactory unavailableVideoEncoders();

}  // namespace larkspire::desktop
