#include "desktop/platform/platform.hpp"
#include "desktop/platform/x11/x11_clipboard.hpp"
#include "desktop/platform/x11/x11_connection.hpp"
#include "desktop/platform/x11/x11_display_probe.hpp"
#include "desktop/platform/x11/x11_event_sink.hpp"
#include "desktop/platform/x11/x11_frame_source.hpp"
#include "desktop/platform/x265/x265_backend.hpp"

namespace larkspire::desktop {

Platform makeX11Platform(const char* display) {
  Platform p;
  p.clock = systemClock();
  // The probe's connection is its own: request threads never wait on the capture's.
  auto probeConnection = std::make_shared<x11::Connection>(display ? display : "", p.clock);
  p.display = std::make_shared<x11::X11DisplayProbe>(probeConnection);
  // Input shares it: both run on request threads under the engine's lock.
  p.events = std::make_shared<x11::X11EventSink>(probeConnection);
  // The frames come over connections of their own, one per stream.
  p.frames = std::make_shared<x11::X11FrameSource>(display ? display : "", p.clock);
  p.hevc = x265::makeX265Backend();
  // The clipboard's thread keeps a connection of its own: other programs' requests are
  // answered whatever the engine is doing.
  p.clipboard = std::make_shared<x11::X11ClipboardStore>(display ? display : "");
  return p;
}

}  // namespace larkspire::desktop
