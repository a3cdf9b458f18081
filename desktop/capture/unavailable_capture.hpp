// The capture of a platform without a frame source: it keeps the snapshot a real capture
// keeps, and every start ends as a failed content query, so the status reply says why no
// frame comes instead of waiting for one.
#pragma once

#include <mutex>

#include "desktop/capture/capture.hpp"

namespace larkspire::desktop {

class UnavailableCapture final : public Capture {
 public:
  explicit UnavailableCapture(std::shared_ptr<DisplayProbe> display);
  void startCapture(DisplayId display, CaptureMedia media, int maxWidth, int fps, double quality) override;
  void stopCapture() override;
  CaptureSnapshot snapshot() override;
  bool frameReady() override { return false; }
  Bytes takePacket() override { return {}; }

 private:
  std::shared_ptr<DisplayProbe> display_;
  std::mutex snapshotLock_;
  std::optional<std::string> issue_;
  CaptureMedia publicMedia_ = CaptureMedia::jpeg;
};

}  // namespace larkspire::desktop
