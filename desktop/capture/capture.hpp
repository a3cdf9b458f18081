// The screen capture as the request dispatcher sees it: start and stop (run synchronously
// on the capture's queue while the dispatcher holds its lock), and the snapshot that
// request threads read without waiting for capture work.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/platform.hpp"

namespace larkspire::desktop {

enum class CaptureMedia { jpeg, hevcFmp4 };

inline const char* captureMediaText(CaptureMedia m) { return m == CaptureMedia::hevcFmp4 ? "hevc-fmp4" : "jpeg"; }

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

struct CaptureSnapshot {
  SharedBytes image;  // the stored JPEG with its timing comment; null or empty when none
  std::optional<std::string> error;
  std::optional<std::string> mediaError;
  bool active = false;
  bool ready = false;
  CaptureMedia media = CaptureMedia::jpeg;
  std::int64_t bitrate = 0;  // 3500000 while an HEVC encoder exists
  std::optional<std::uint64_t> mediaEpoch;
  std::optional<std::map<std::string, double>> timings;  // the encoder's statistics
};

class Capture {
 public:
  virtual ~Capture() = default;
  // Both return once the capture's queue has run them; the start itself completes later.
  virtual void startCapture(DisplayId display, CaptureMedia media, int maxWidth, int fps, double quality) = 0;
  // Stops stream, timer and encoder and resets the snapshot.
  virtual void stopCapture() = 0;
  // Any thread.
  virtual CaptureSnapshot snapshot() = 0;
  // A frame is ready: active and, with an encoder, the encoder healthy and ready, else a
  // stored JPEG. What is needed is copied under the snapshot lock, which is released
  // before the encoder is asked.
  virtual bool frameReady() = 0;
  // The JPEG that answers a frame request (null or empty when none): the newest capture.
  // A capture kept unencoded is encoded now, and one being encoded is waited for: the
  // request waits for that one encode (behind capture work already running), never more.
  virtual SharedBytes takeJpeg() = 0;
  // The oldest queued video packet of the encoder, empty without encoder or packet. The
  // encoder is taken under the snapshot lock, the packet after releasing it.
  virtual Bytes takePacket() = 0;
};

// The capture of the running engine.
std::unique_ptr<Capture> makeScreenCapture(const Platform& platform);

}  // namespace larkspire::desktop
