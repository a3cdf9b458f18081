#include "protocol.hpp"

#include <algorithm>
#include <cmath>

namespace lk {

namespace {

using kit::json::Json;
using kit::json::ObjectReader;

// The largest whole number a browser's Number holds exactly.
constexpr std::uint64_t max_safe_integer = 9'007'199'254'740'991ULL;
constexpr std::size_t max_text_bytes = 6000;
constexpr std::size_t max_text_chars = 2000;

ClientMessage::Body read_body(const std::string& type, ObjectReader& r) {
  using M = ClientMessage;
  if (type == "frame") return M::Frame{r.opt<bool>("batch").value_or(false)};
  if (type == "stream") {
    auto format = parse_media_format(r.req<std::string>("format"));
    if (!format) r.fail("format", "is not a media format");
    return M::Stream{*format};
  }
  if (type == "video_ready") return M::VideoReady{r.req<std::uint32_t>("generation")};
  if (type == "ping") return M::Ping{r.opt<std::uint64_t>("clientTime")};
  if (type == "control") return M::Control{r.req<bool>("enabled")};
  if (type == "release") return M::Release{};
  if (type == "pointer") {
    double x = r.req<double>("x");
    return M::Pointer{x, r.req<double>("y")};
  }
  if (type == "button") {
    M::Button b{};
    b.x = r.req<double>("x");
    b.y = r.req<double>("y");
    b.button = r.req<std::uint8_t>("button");
    b.down = r.req<bool>("down");
    b.clicks = r.req<std::uint8_t>("clicks");
    return b;
  }
  if (type == "scroll") {
    double dx = r.req<double>("dx");
    return M::Scroll{dx, r.req<double>("dy")};
  }
  if (type == "key") {
    M::Key k;
    k.code = r.req<std::string>("code");
    k.down = r.req<bool>("down");
    k.repeat = r.req<bool>("repeat");
    return k;
  }
  if (type == "text") return M::Text{r.req<std::string>("text")};
  r.fail("type", "is not a message type");
}

bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool valid_position(double x, double y) { return within(x, 0.0, 1.0) && within(y, 0.0, 1.0); }

// The reader has already refused invalid UTF-8, so code points are the bytes that do
// not continue a sequence.
bool valid_text(std::string_view s) {
  if (s.size() > max_text_bytes) return false;
  if (s.find('\0') != std::string_view::npos) return false;
  auto chars = std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return static_cast<std::size_t>(chars) <= max_text_chars;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

const std::array<std::string_view, 81> key_codes = {
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN",
    "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
    "Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash",
    "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash",
    "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown", "Delete",
    "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
};

bool is_key_code(std::string_view code) {
  return std::find(key_codes.begin(), key_codes.end(), code) != key_codes.end();
}

std::optional<ClientMessage> ClientMessage::read(std::string_view text) {
  try {
    Json j = kit::json::parse(text, kit::json::Duplicates::refuse);
    ObjectReader r(j, "message");
    std::string type = r.req<std::string>("type");
    ClientMessage m{read_body(type, r)};
    r.finish();
    return m;
  } catch (const kit::json::ReadError&) {
    return std::nullopt;
  }
}

std::optional<std::string_view> ClientMessage::validate() const {
  namespace t = protocol_text;
  return std::visit(
      Overloaded{
          [](const Ping& p) -> std::optional<std::string_view> {
            if (p.client_time && *p.client_time > max_safe_integer) return t::bad_client_time;
            return std::nullopt;
          },
          [](const Pointer& p) -> std::optional<std::string_view> {
            if (!valid_position(p.x, p.y)) return t::bad_position;
            return std::nullopt;
          },
          [](const Button& b) -> std::optional<std::string_view> {
            if (!valid_position(b.x, b.y)) return t::bad_position;
            if (b.button > 2 || b.clicks < 1 || b.clicks > 3) return t::bad_button;
            return std::nullopt;
          },
          [](const Scroll& s) -> std::optional<std::string_view> {
            if (!within(s.dx, -120.0, 120.0) || !within(s.dy, -120.0, 120.0)) return t::bad_scroll;
            return std::nullopt;
          },
          [](const Key& k) -> std::optional<std::string_view> {
            if (!is_key_code(k.code)) return t::bad_key;
            return std::nullopt;
          },
          [](const Text& x) -> std::optional<std::string_view> {
            if (!valid_text(x.text)) return t::bad_text;
            return std::nullopt;
          },
          [](const auto&) -> std::optional<std::string_view> { return std::nullopt; },
      },
      body);
}

std::string_view ClientMessage::type() const {
  return std::visit(Overloaded{
                        [](const Frame&) { return std::string_view("frame"); },
                        [](const Stream&) { return std::string_view("stream"); },
                        [](const VideoReady&) { return std::string_view("video_ready"); },
                        [](const Ping&) { return std::string_view("ping"); },
                        [](const Control&) { return std::string_view("control"); },
                        [](const Release&) { return std::string_view("release"); },
                        [](const Pointer&) { return std::string_view("pointer"); },
                        [](const Button&) { return std::string_view("button"); },
                        [](const Scroll&) { return std::string_view("scroll"); },
                        [](const Key&) { return std::string_view("key"); },
                        [](const Text&) { return std::string_view("text"); },
                    },
                    body);
}

bool ClientMessage::is_input() const {
  return std::holds_alternative<Pointer>(body) || std::holds_alternative<Button>(body) ||
         std::holds_alternative<Scroll>(body) || std::holds_alternative<Key>(body) ||
         std::holds_alternative<Text>(body);
}

Json ClientMessage::to_json() const {
  Json j = Json::object();
  j["type"] = type();
  std::visit(Overloaded{
                 [&](const Frame& f) { j["batch"] = f.batch; },
                 [&](const Stream& s) { j["format"] = media_format_name(s.format); },
                 [&](const VideoReady& v) { j["generation"] = v.generation; },
                 [&](const Ping& p) {
                   if (p.client_time) j["clientTime"] = *p.client_time;
                 },
                 [&](const Control& c) { j["enabled"] = c.enabled; },
                 [&](const Release&) {},
                 [&](const Pointer& p) {
                   j["x"] = p.x;
                   j["y"] = p.y;
                 },
                 [&](const Button& b) {
                   j["x"] = b.x;
                   j["y"] = b.y;
                   j["button"] = b.button;
                   j["down"] = b.down;
                   j["clicks"] = b.clicks;
                 },
                 [&](const Scroll& s) {
                   j["dx"] = s.dx;
                   j["dy"] = s.dy;
                 },
                 [&](const Key& k) {
                   j["code"] = k.code;
                   j["down"] = k.down;
                   j["repeat"] = k.repeat;
                 },
                 [&](const Text& x) { j["text"] = x.text; },
             },
             body);
  return j;
}

kit::Result<ClientMessage> decode_client_message(std::string_view text) {
  auto m = ClientMessage::read(text);
  if (!m) return kit::fail(std::string(protocol_text::invalid_message));
  if (auto bad = m->validate()) return kit::fail(std::string(*bad));
  return std::move(*m);
}

std::optional<std::string_view> chosen_subprotocol(std::string_view offered) {
  while (!offered.empty()) {
    auto comma = offered.find(',');
    auto item = offered.substr(0, comma);
    offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
    auto first = item.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    if (item == viewer_subprotocol) return viewer_subprotocol;
  }
  return std::nullopt;
}

}  // namespace lk
