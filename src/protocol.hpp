// The viewer WebSocket protocol: what the browser may send (`ClientMessage`), how it is
// read and checked, and the subprotocol rule of the upgrade. The host's own messages
// are built in host_messages.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host_messages.hpp"
#include "kit/json.hpp"
#include "kit/result.hpp"
#include "media_format.hpp"

namespace lk {

// The texts a bad browser message ends the session with.
namespace protocol_text {
inline constexpr std::string_view invalid_message = "控制消息无效";
inline constexpr std::string_view binary_message = "客户端只能发送 JSON 控制消息";
inline constexpr std::string_view bad_client_time = "客户端时间戳无效";
inline constexpr std::string_view bad_position = "坐标必须在 0 到 1 之间";
inline constexpr std::string_view bad_button = "不支持此鼠标按钮";
inline constexpr std::string_view bad_scroll = "滚动超出范围";
inline constexpr std::string_view bad_key = "不支持此按键";
inline constexpr std::string_view bad_text = "文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符";
}  // namespace protocol_text

// One message from the browser. Reading refuses anything outside its variant's members,
// so what the desktop engine later receives (`to_json`) is exactly what was checked.
struct ClientMessage {
  struct Frame {
    bool batch = false;
  };
  struct Stream {
    MediaFormat format;
  };
  struct VideoReady {
    std::uint32_t generation;
  };
  struct Ping {
    std::optional<std::uint64_t> client_time;
  };
  struct Control {
    bool enabled;
  };
  struct Release {};
  struct Pointer {
    double x, y;
  };
  struct Button {
    double x, y;
    std::uint8_t button;
    bool down;
    std::uint8_t clicks;
  };
  struct Scroll {
    double dx, dy;
  };
  struct Key {
    std::string code;
    bool down;
    bool repeat;
  };
  struct Text {
    std::string text;
  };
  using Body = std::variant<Frame, Stream, VideoReady, Ping, Control, Release, Pointer, Button, Scroll, Key, Text>;

  Body body;

  // Nothing when the text is not one readable message: not JSON, not an object, a
  // member given twice, a missing or unknown "type", a member missing, unknown, of the
  // wrong type or out of its range (integers take whole numbers only).
  static std::optional<ClientMessage> read(std::string_view text);
  // The first rule the message breaks, as its error text; nothing when it is valid.
  std::optional<std::string_view> validate() const;
  // {"type": ..., and exactly the members of the variant}; "batch" is always written.
  kit::json::Json to_json() const;

  std::string_view type() const;
  // Pointer, button, scroll, key and text: the messages that need control.
  bool is_input() const;
  template <class T>
  const T* get() const {
    return std::get_if<T>(&body);
  }
};

// Reading, then validation: the message, or the text the session ends with.
kit::Result<ClientMessage> decode_client_message(std::string_view text);

// The 81 key codes a "key" message may name, compared exactly.
extern const std::array<std::string_view, 81> key_codes;
bool is_key_code(std::string_view code);

// The subprotocol the host speaks.
inline constexpr std::string_view viewer_subprotocol = "larkspire.v1";

// What the upgrade answer names in Sec-WebSocket-Protocol, from the values the client
// offered (several header fields joined with commas): "larkspire.v1" only when it was
// offered, since browsers fail a handshake that names a protocol they did not ask for.
// The "auth." item carries the session token and is never echoed.
std::optional<std::string_view> chosen_subprotocol(std::string_view offered);

}  // namespace lk
