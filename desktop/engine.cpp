#include "desktop/engine.hpp"

#include "desktop/backend.hpp"
#include "larkspire_desktop.h"

namespace larkspire::desktop {

EngineCallbacks realEngine() { return {&desktopRequestCallback, &desktopReplyFree}; }

void startRealEngineSharing(int fps, int maxWidth, double jpegQuality) {
  DesktopBackend& b = DesktopBackend::shared();
  b.startSharing(b.platform().display->mainDisplay(), maxWidth, jpegQuality, fps);
}

void stopRealEngineSharing() { DesktopBackend::shared().stopSharing(); }

}  // namespace larkspire::desktop
