// Synthetic input, as the injector posts it: mouse events at a point in global display
// coordinates, wheel events in pixels, key events by macOS virtual key code (the
// viewer's codes map onto those; the X11 sink maps them onto keysyms) and Unicode text.
// Every call answers false when the event could not be created or posted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace larkspire::desktop {

struct Point {
  double x = 0, y = 0;
};

enum class MouseEventType {
  leftDown, leftUp, leftDragged,
  rightDown, rightUp, rightDragged,
  otherDown, otherUp, otherDragged,
  moved,
};

// Modifier flags carried by an event.
namespace modifier {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
}  // namespace modifier

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `button`: 0 left, 1 right, 2 center. `clickState`: 1 single, 2 double, 3 triple.
  virtual bool postMouse(MouseEventType type, Point at, int button, int clickState, std::uint64_t flags) = 0;
  // Wheel 1 vertical, wheel 2 horizontal, in pixels.
  virtual bool postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) = 0;
  virtual bool postKey(std::uint16_t keyCode, bool down, bool autorepeat, std::uint64_t flags) = 0;
  // Types one chunk of UTF-16 text (a key-down and key-up pair), without modifiers.
  virtual bool postText(std::u16string_view chunk) = 0;
  // After the last chunk of one text (also after a failed one): a sink that borrowed
  // keyboard state to type gives it back here.
  virtual void endText() {}
  // After every held key and button was released: state a sink keeps between events
  // (a partial wheel step, a key's auto-repeat setting) starts afresh.
  virtual void heldInputReleased() {}
  // The pointer's position now, if it can be read.
  virtual std::optional<Point> cursorPosition() = 0;
};

}  // namespace larkspire::desktop
