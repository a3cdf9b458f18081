// The viewer's pointer, button, scroll, key and text requests turned into events. The
// held keys and buttons are updated before each event is made, so a modifier's own down
// event carries its flag and its up event does not, and a failed event still leaves the
// set as the viewer believes it (the next release posts the up event).
#include <cmath>
#include <cstdint>
#include <limits>

#include "desktop/backend.hpp"
#include "desktop/input/key_codes.hpp"
#include "desktop/input/typed_text.hpp"
#include "desktop/texts.hpp"
#include "kit/json.hpp"

namespace larkspire::desktop {

using Json = nlohmann::json;

namespace {

const Json* member(const Json& request, const char* key) {
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

std::optional<double> finiteNumber(const Json& request, const char* key) {
  const Json* v = member(request, key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<bool> boolean(const Json& request, const char* key) {
  const Json* v = member(request, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> integer(const Json& request, const char* key) {
  const Json* v = member(request, key);
  if (!v) return std::nullopt;
  return kit::json::as_integer<std::int64_t>(*v);
}

// -round(delta), halves away from zero, clamped into 32 bits: a wheel moves the other way
// than the page's delta.
std::int32_t wheelFromDelta(double delta) {
  double w = -std::round(delta);
  if (w <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (w >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(w);
}

struct ButtonEvents {
  MouseEventType down, up, dragged;
  int platformButton;  // 0 left, 1 right, 2 center
};

ButtonEvents buttonEvents(int viewerButton) {
  switch (viewerButton) {
    case 0: return {MouseEventType::leftDown, MouseEventType::leftUp, MouseEventType::leftDragged, 0};
    case 2: return {MouseEventType::rightDown, MouseEventType::rightUp, MouseEventType::rightDragged, 1};
    default: return {MouseEventType::otherDown, MouseEventType::otherUp, MouseEventType::otherDragged, 2};
  }
}

}  // namespace

std::optional<Point> DesktopBackend::displayPoint(const Json& request) {
  auto unit = [&](const char* key) -> std::optional<double> {
    auto v = finiteNumber(request, key);
    if (!v || *v < 0 || *v > 1) return std::nullopt;
    return v;
  };
  auto x = unit("x");
  auto y = unit("y");
  if (!x || !y) return std::nullopt;
  // 0 is the first and 1 the last point of each axis.
  const Rect b = platform_.display->bounds(state_.displayID);
  return Point{b.x + *x * std::max(b.width - 1, 0.0), b.y + *y * std::max(b.height - 1, 0.0)};
}

Reply DesktopBackend::injectInput(const std::string& type, const Json& request) {
  EventSink* sink = platform_.events.get();
  const Json ok = {{"ok", true}};

  if (type == "pointer") {
    auto at = displayPoint(request);
    if (!at) return errorReply(say(Text::invalidPointer));
    const auto& held = state_.pressedButtons;
    MouseEventType t = MouseEventType::moved;
    int button = 0;
    if (held.count(0)) t = MouseEventType::leftDragged, button = 0;
    else if (held.count(1)) t = MouseEventType::otherDragged, button = 2;
    else if (held.count(2)) t = MouseEventType::rightDragged, button = 1;
    if (!sink || !sink->postMouse(t, *at, button, 1, modifierFlags())) return errorReply(say(Text::pointerFailed));
    return encodeReply(ok);
  }

  if (type == "button") {
    auto at = displayPoint(request);
    auto button = integer(request, "button");
    auto down = boolean(request, "down");
    auto clicks = integer(request, "clicks");
    if (!at || !button || *button < 0 || *button > 2 || !down || !clicks || *clicks < 1 || *clicks > 3)
      return errorReply(say(Text::invalidButton));
    const int b = static_cast<int>(*button);
    if (*down) state_.pressedButtons.insert(b);
    else state_.pressedButtons.erase(b);
    const ButtonEvents e = buttonEvents(b);
    if (!sink || !sink->postMouse(*down ? e.down : e.up, *at, e.platformButton, static_cast<int>(*clicks),
                                  modifierFlags()))
      return errorReply(say(Text::buttonFailed));
    return encodeReply(ok);
  }

  if (type == "scroll") {
    auto dx = finiteNumber(request, "dx");
    auto dy = finiteNumber(request, "dy");
    if (!dx || !dy) return errorReply(say(Text::invalidScroll));
    if (!sink || !sink->postScroll(wheelFromDelta(*dy), wheelFromDelta(*dx), modifierFlags()))
      return errorReply(say(Text::scrollFailed));
    return encodeReply(ok);
  }

  if (type == "key") {
    const Json* code = member(request, "code");
    auto down = boolean(request, "down");
    auto repeat = boolean(request, "repeat");
    std::optional<std::uint16_t> key;
    if (code && code->is_string()) key = keyCodeForName(code->get_ref<const std::string&>());
    if (!key || !down || !repeat) return errorReply(say(Text::invalidKey));
    if (*down) state_.pressedKeys.insert(*key);
    else state_.pressedKeys.erase(*key);
    if (!sink || !sink->postKey(*key, *down, *repeat, modifierFlags())) return errorReply(say(Text::keyFailed));
    return encodeReply(ok);
  }

  if (type == "text") {
    const Json* value = member(request, "text");
    if (!value || !value->is_string()) return errorReply(say(Text::invalidText));
    const std::string& utf8 = value->get_ref<const std::string&>();
    if (utf8.find('\0') != std::string::npos) return errorReply(say(Text::invalidText));
    const std::u16string text = toUtf16(utf8);
    if (!withinCharacters(text, kMaxTypedCharacters)) return errorReply(say(Text::invalidText));
    // Held modifiers would change what the keys type.
    releasePressedInput();
    const auto chunks = textChunks(text);
    if (chunks.empty()) return encodeReply(ok);
    if (!sink) return errorReply(say(Text::textFailed));
    bool typed = true;
    for (std::u16string_view chunk : chunks) {
      if (!sink->postText(chunk)) {
        typed = false;  // what was typed stays typed
        break;
      }
    }
    sink->endText();
    return typed ? encodeReply(ok) : errorReply(say(Text::textFailed));
  }

  return errorReply(say(Text::unsupportedInput));
}

}  // namespace larkspire::desktop
