#include "desktop/capture/size_rule.hpp"

#include <algorithm>
#include <cmath>

namespace larkspire::desktop {

std::optional<FrameSize> captureSize(Rect bounds, int pixelWidth, int maxWidth) {
  if (!(bounds.width > 0) || !(bounds.height > 0)) return std::nullopt;
  int width = std::max(std::min(pixelWidth, maxWidth), 2) & ~1;
  double h = std::round(bounds.height * width / bounds.width);  // halves away from zero
  int height = h > 1e9 ? 1'000'000'000 : static_cast<int>(h);
  height = std::max(height, 2) & ~1;
  return FrameSize{width, height};
}

}  // namespace larkspire::desktop
