// An X wheel moves in whole steps (one press of button 4/5 or 6/7), the viewer's wheel in
// pixels: pixels add up per axis until they make a step. A change of direction drops what
// the old direction had gathered, so a reversal answers at once.
#pragma once

#include <cstdint>

namespace larkspire::desktop::x11 {

class WheelSteps {
 public:
  static constexpr std::int64_t kPixelsPerStep = 50;
  // Beyond this a single event is a fling, not a distance; the excess is dropped.
  static constexpr int kMaxStepsPerEvent = 10;

  // Signed whole steps for `pixels` more wheel movement (positive: up or left).
  int add(std::int32_t pixels);
  void reset() { rest_ = 0; }
  std::int64_t rest() const { return rest_; }

 private:
  std::int64_t rest_ = 0;
};

}  // namespace larkspire::desktop::x11
