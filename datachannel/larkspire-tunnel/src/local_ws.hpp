// The visitor's WebSockets bridged to the host web server: for each WS_OPEN a real
// WebSocket client connection to 127.0.0.1:port, and a pump that relays messages both
// ways until one side closes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frames.hpp"
#include "kit/asio.hpp"
#include "kit/bounded_queue.hpp"
#include "kit/json.hpp"
#include "kit/result.hpp"

namespace larkspire_tunnel {

// The largest message the bridge takes from the local server: above the host's largest
// viewer message.
inline constexpr std::size_t kLocalWsMessageMax = 64u << 20;

struct WsOpenMeta {
  std::string path = "/";
  std::optional<std::string> cookie;
  std::vector<std::string> protocols;  // string elements only, in order
};
// Fails only for a payload that is not JSON; another shape gives the defaults.
kit::Result<WsOpenMeta> parse_ws_open_meta(frames::ByteView payload);
// A request target that stays a path on the local server: "/" first (not "//"), no
// control character, blank or "#".
bool valid_ws_path(std::string_view path);

namespace ws_event {
struct Opened {
  kit::json::Json info;  // {"protocol": ...}
};
struct Text {
  std::string bytes;
};
struct Binary {
  std::string bytes;
};
struct Closed {
  kit::json::Json info;  // {"code": ..., "reason": ...}
};
}  // namespace ws_event
struct WsEvent {
  std::uint32_t stream_id = 0;
  std::uint64_t token = 0;
  std::variant<ws_event::Opened, ws_event::Text, ws_event::Binary, ws_event::Closed> what;
};

namespace ws_command {
struct Text {
  std::string bytes;  // sent as text, invalid UTF-8 replaced
};
struct Binary {
  std::string bytes;
};
struct Close {
  kit::json::Json value;  // the browser's close frame
};
struct Shutdown {};
}  // namespace ws_command
using WsCommand = std::variant<ws_command::Text, ws_command::Binary, ws_command::Close, ws_command::Shutdown>;

// Called from the bridge's strand, in order for one bridge; it must not wait.
using WsEventSink = std::function<void(WsEvent)>;

struct WsEntry {
  std::uint64_t token = 0;  // from a process-wide counter, 1 first
  // Never waits (try_push); dropping the last copy ends the bridge.
  kit::QueueSender<WsCommand> commands;
};

// Connects to 127.0.0.1:port with the meta's path as request target (refused unless
// valid_ws_path), Origin http://127.0.0.1:port, its cookie and subprotocols; on success
// posts ws_event::Opened and starts the pump on a strand of `ex`.
kit::awaitable<kit::Result<WsEntry>> spawn_local_ws(kit::asio::any_io_executor ex, std::uint32_t stream_id,
                                                    std::uint16_t port, WsOpenMeta meta, WsEventSink events);

// The frames for the browser: WS_OPENED, WS_MSG_TEXT / WS_MSG_BIN (chunked), WS_CLOSE.
std::vector<frames::Bytes> ws_event_frames(const WsEvent& event);
// (code, reason) of a browser close: "code" cut to 16 bits (1000 when absent or not a
// number), "reason" when a string.
std::pair<std::uint16_t, std::string> close_args(const kit::json::Json* value);
// The WS_CLOSE frame the browser gets when its WebSocket cannot be (or stay) bridged.
frames::Bytes ws_close_frame(std::uint32_t stream_id, std::uint16_t code, std::string_view reason);

}  // namespace larkspire_tunnel
