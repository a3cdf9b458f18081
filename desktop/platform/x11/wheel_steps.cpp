#include "desktop/platform/x11/wheel_steps.hpp"

#include <algorithm>

namespace larkspire::desktop::x11 {

int WheelSteps::add(std::int32_t pixels) {
  if ((rest_ > 0 && pixels < 0) || (rest_ < 0 && pixels > 0)) rest_ = 0;
  rest_ += pixels;
  std::int64_t steps = rest_ / kPixelsPerStep;  // toward zero: the rest keeps its sign
  rest_ -= steps * kPixelsPerStep;
  return static_cast<int>(std::clamp<std::int64_t>(steps, -kMaxStepsPerEvent, kMaxStepsPerEvent));
}

}  // namespace larkspire::desktop::x11
