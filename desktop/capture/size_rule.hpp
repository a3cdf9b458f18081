// The size a display is captured at: as wide as its pixels allow up to the share's
// maximum width, with the height that keeps the display's shape; both even (4:2:0 and
// the video encoder need even sizes) and at least 2.
#pragma once

#include <optional>

#include "desktop/platform/display_probe.hpp"

namespace larkspire::desktop {

struct FrameSize {
  int width = 0, height = 0;
  bool operator==(const FrameSize&) const = default;
};

// None when the display's bounds have no area.
std::optional<FrameSize> captureSize(Rect boundsInPoints, int pixelWidth, int maxWidth);

}  // namespace larkspire::desktop
