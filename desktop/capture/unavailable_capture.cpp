#include "desktop/capture/unavailable_capture.hpp"

#include "desktop/texts.hpp"

namespace larkspire::desktop {

UnavailableCapture::UnavailableCapture(std::shared_ptr<DisplayProbe> display) : display_(std::move(display)) {}

void UnavailableCapture::startCapture(DisplayId, CaptureMedia media, int, int, double) {
  std::optional<std::string> issue = display_ && display_->captureAllowed() ? say(Text::captureUnavailable)
                                                                            : say(Text::grantScreenRecording);
  std::lock_guard lk(snapshotLock_);
  publicMedia_ = media;
  issue_ = std::move(issue);
}

void UnavailableCapture::stopCapture() {
  std::lock_guard lk(snapshotLock_);
  publicMedia_ = CaptureMedia::jpeg;
  issue_.reset();
}

CaptureSnapshot UnavailableCapture::snapshot() {
  std::lock_guard lk(snapshotLock_);
  CaptureSnapshot s;
  s.media = publicMedia_;
  s.error = issue_;
  return s;
}

std::unique_ptr<Capture> makeScreenCapture(const Platform& platform) {
  return std::make_unique<UnavailableCapture>(platform.display);
}

}  // namespace larkspire::desktop
