// The real engine for a program that links it: its two callbacks, and the start of
// sharing with the engine's defaults (main display, width 1920, quality 0.62).
#pragma once

#include "larkspire.h"

namespace larkspire::desktop {

struct EngineCallbacks {
  lk_desktop_request_fn request;
  lk_desktop_free_fn release;
};

EngineCallbacks realEngine();
// Sharing on the main display; the engine clamps the values into its ranges.
void startRealEngineSharing(int fps, int maxWidth = 1920, double jpegQuality = 0.62);
void stopRealEngineSharing();

}  // namespace larkspire::desktop
