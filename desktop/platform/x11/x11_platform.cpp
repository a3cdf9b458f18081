#include "desktop/platform/platform.hpp"
#include "desktop/platform/x11/x11_connection.hpp"
#include "desktop/platform/x11/x11_display_probe.hpp"
#include "desktop/platform/x265/x265_backend.hpp"

namespace larkspire::desktop {

Platform makeX11Platform(const char* display) {
  Platform p;
  p.clock = systemClock();
  // The probe's connection is its own: request threads never wait on the capture's.
  auto probeConnection = std::make_shared<x11::Connection>(display ? display : "", p.clock);
  p.display = std::make_shared<x11::X11DisplayProbe>(probeConnection);
  p.hevc = x265::makeX265Backend();
  return p;
}

}  // namespace larkspire::desktop
