// What the application does to the desktop engine's shared object: configure the share
// at a start, reset it at a stop, a failed start and termination. Both take the engine's
// lock; the real one is the process-wide `DesktopBackend`.
#pragma once

#include <memory>

#include "desktop/platform/display_probe.hpp"
#include "larkspire.h"

namespace quorvel {

class EngineControl {
 public:
  virtual ~EngineControl() = default;
  // Held input released; display, width, quality and rate set; sharing on, control off.
  virtual void startSharing(larkspire::desktop::DisplayId display, int maxWidth, double jpegQuality, int fps) = 0;
  // Held keys and buttons released, sharing and control off, capture stopped.
  virtual void stopSharing() = 0;
  // The two callbacks handed to the core.
  virtual lk_desktop_request_fn requestCallback() = 0;
  virtual lk_desktop_free_fn freeCallback() = 0;
  // The engine's screen probe: the display list and the two permissions come from it,
  // so a display id means the same thing to the engine.
  virtual larkspire::desktop::DisplayProbe& displayProbe() = 0;
};

// The process-wide engine (DesktopBackend::shared()).
std::unique_ptr<EngineControl> makeRealEngineControl();

}  // namespace quorvel
