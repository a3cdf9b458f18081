// A hardware-class HEVC encoder session as the HEVC encoder drives it: one session per
// stream start, frames in with a presentation index and an optional forced key frame,
// encoded frames (4-byte length-prefixed NAL units plus the hvcC record) out through a
// completion on a thread of the backend's choosing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_settings.hpp"
#include "kit/result.hpp"
#include "desktop/platform/frame_source.hpp"

namespace larkspire::desktop {

struct HevcConfig {
  int width = 0, height = 0, fps = 30;
  std::int64_t averageBitrate = 3'500'000;
  bool realTime = true;
  bool allowFrameReordering = false;
  int maxKeyFrameInterval = 30;            // frames
  double maxKeyFrameIntervalSeconds = 1.0;
  int maxFrameDelay = 1;
};

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // length-prefixed NAL units
  std::vector<std::uint8_t> hvcC;  // HEVCDecoderConfigurationRecord of this frame
  bool keyFrame = false;
};

struct EncodeResult {
  int status = 0;        // 0 ok; else the backend's signed status
  bool dropped = false;  // the encoder dropped the frame
  std::optional<EncodedFrame> frame;
};

class HevcSession {
 public:
  virtual ~HevcSession() = default;
  // Queues one frame; returns 0 or a non-zero status when it was not accepted.
  virtual int encode(const PixelBuffer& frame, std::int64_t presentationIndex, bool forceKeyFrame,
                     std::function<void(EncodeResult)> done) = 0;
  // The session confirmed that it encodes at hardware speed; with the status of the check.
  virtual bool hardwareConfirmed(int& status) const = 0;
  // Ends the session; no completion runs after it returns.
  virtual void invalidate() = 0;
};

class HevcBackend {
 public:
  virtual ~HevcBackend() = default;
  // A configured, prepared session, or the failure text of its creation.
  virtual kit::Result<std::unique_ptr<HevcSession>> createSession(const HevcConfig& config) = 0;
  // The status reply's "encoder" text while HEVC runs.
  virtual std::string describe(app_settings::Language language) const = 0;
};

}  // namespace larkspire::desktop
