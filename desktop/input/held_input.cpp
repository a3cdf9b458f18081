// Held keys and buttons: the modifier flags they give every event, and their release
// whenever remote control ends.
#include "desktop/backend.hpp"

namespace larkspire::desktop {

std::uint64_t DesktopBackend::modifierFlags() const {
  std::uint64_t flags = 0;
  const auto& k = state_.pressedKeys;
  auto held = [&](std::uint16_t a, std::uint16_t b) { return k.count(a) || k.count(b); };
  if (held(56, 60)) flags |= modifier::shift;
  if (held(59, 62)) flags |= modifier::control;
  if (held(58, 61)) flags |= modifier::option;
  if (held(55, 54)) flags |= modifier::command;
  return flags;
}

void DesktopBackend::releasePressedInput() {
  EventSink* sink = platform_.events.get();
  // Without a sink no event can be made; the held sets are emptied all the same.
  if (sink) {
    for (int button : state_.pressedButtons) {
      Point at = sink->cursorPosition().value_or(Point{});
      MouseEventType up = button == 0 ? MouseEventType::leftUp
                          : button == 2 ? MouseEventType::rightUp
                                        : MouseEventType::otherUp;
      int platformButton = button == 0 ? 0 : button == 2 ? 1 : 2;
      sink->postMouse(up, at, platformButton, 1, modifierFlags());
    }
  }
  state_.pressedButtons.clear();
  while (!state_.pressedKeys.empty()) {
    std::uint16_t key = *state_.pressedKeys.begin();
    state_.pressedKeys.erase(state_.pressedKeys.begin());
    if (sink) sink->postKey(key, false, false, modifierFlags());
  }
  if (sink) sink->heldInputReleased();
}

}  // namespace larkspire::desktop
