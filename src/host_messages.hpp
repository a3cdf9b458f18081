// The host's text messages to the viewer, each as the compact JSON text that goes on
// the wire (members in byte order of their names, at every depth).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/json.hpp"
#include "media_format.hpp"

namespace lk {

namespace control_text {
// Why control was taken away ("reason").
inline constexpr std::string_view video_resync = "video-resync";
inline constexpr std::string_view host_control_disabled = "host-control-disabled";
inline constexpr std::string_view video_lease_expired = "video-lease-expired";
// What the browser is told ("error", "message").
inline constexpr std::string_view wait_first_frame = "请先等待第一帧画面";
inline constexpr std::string_view video_not_shown = "视频未继续显示，已停止控制";
inline constexpr std::string_view control_required = "请先启用控制";
}  // namespace control_text

// {"type":"hello","status","formats","identity"}: the first message of a session.
std::string hello_message(const kit::json::Json& status, std::span<const MediaFormat> formats,
                          const kit::json::Json& identity);
std::string stream_message(MediaFormat format);
// The answer to a ping. A status object gets "transportTimings" in place of any member
// of that name; a status that is not an object goes out as it came.
std::string status_message(kit::json::Json status, kit::json::Json transport_timings,
                           std::optional<std::uint64_t> client_time, std::uint64_t server_time_ms);
std::string waiting_message(const kit::json::Json& status);
// `header` is the packet's video header object; its members go out beside the generation.
std::string video_message(std::uint32_t generation, const kit::json::Json& header);
std::string video_wait_message(const kit::json::Json& status);
std::string frame_end_message();
// {"type":"control","enabled"} with "reason" and "error" when given.
std::string control_message(bool enabled, std::optional<std::string_view> reason = std::nullopt,
                            std::optional<std::string_view> error = std::nullopt);
// Control off because no confirmed video was shown for too long.
std::string video_lease_expired_message();
std::string input_error_message();
std::string error_message(std::string_view text);

// Whole milliseconds since 1970-01-01 UTC; 0 for a clock set earlier.
std::uint64_t server_time_ms(std::chrono::system_clock::time_point now);

}  // namespace lk
