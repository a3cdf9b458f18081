// The window-system services the engine runs on, in one bundle. A member that is null is
// a service this build does not provide; the engine then answers as when the service
// fails (no frame, event not created, clipboard refused).
#pragma once

#include <memory>

#include "desktop/platform/clipboard_store.hpp"
#include "desktop/platform/clock.hpp"
#include "desktop/platform/display_probe.hpp"
#include "desktop/platform/event_sink.hpp"
#include "desktop/platform/frame_source.hpp"
#include "desktop/platform/hevc_backend.hpp"

namespace larkspire::desktop {

struct Platform {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<DisplayProbe> display;
  std::shared_ptr<FrameSource> frames;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<ClipboardStore> clipboard;
  std::shared_ptr<HevcBackend> hevc;
};

// The X11 platform of the display named by $DISPLAY (or `display` when given).
Platform makeX11Platform(const char* display = nullptr);

}  // namespace larkspire::desktop
