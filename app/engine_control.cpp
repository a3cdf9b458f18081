#include "app/engine_control.hpp"

#include "desktop/backend.hpp"
#include "larkspire_desktop.h"

namespace quorvel {

namespace {

class RealEngineControl final : public EngineControl {
 public:
  void startSharing(larkspire::desktop::DisplayId display, int maxWidth, double jpegQuality, int fps) override {
    larkspire::desktop::DesktopBackend::shared().startSharing(display, maxWidth, jpegQuality, fps);
  }
  void stopSharing() override { larkspire::desktop::DesktopBackend::shared().stopSharing(); }
  lk_desktop_request_fn requestCallback() override { return &desktopRequestCallback; }
  lk_desktop_free_fn freeCallback() override { return &desktopReplyFree; }
  larkspire::desktop::DisplayProbe& displayProbe() override {
    return *larkspire::desktop::DesktopBackend::shared().platform().display;
  }
};

}  // namespace

std::unique_ptr<EngineControl> makeRealEngineControl() { return std::make_unique<RealEngineControl>(); }

}  // namespace quorvel
