#include "host_messages.hpp"

#include <stdexcept>

namespace lk {

using kit::json::Json;

namespace {
Json typed(std::string_view type) { return Json{{"type", type}}; }
}  // namespace

std::string hello_message(const Json& status, std::span<const MediaFormat> formats, const Json& identity) {
  Json names = Json::array();
  for (MediaFormat f : formats) names.push_back(media_format_name(f));
  Json j = typed("hello");
  j["status"] = status;
  j["formats"] = std::move(names);
  j["identity"] = identity;
  return kit::json::dump(j);
}

std::string stream_message(MediaFormat format) {
  Json j = typed("stream");
  j["format"] = media_format_name(format);
  return kit::json::dump(j);
}

std::string status_message(Json status, Json transport_timings, std::optional<std::uint64_t> client_time,
                           std::uint64_t server_time_ms) {
  if (status.is_object()) status["transportTimings"] = std::move(transport_timings);
  Json j = typed("status");
  j["status"] = std::move(status);
  j["clientTime"] = client_time ? Json(*client_time) : Json(nullptr);
  j["serverTime"] = server_time_ms;
  return kit::json::dump(j);
}

std::string waiting_message(const Json& status) {
  Json j = typed("waiting");
  j["status"] = status;
  return kit::json::dump(j);
}

std::string video_message(std::uint32_t generation, const Json& header) {
  if (!header.is_object()) throw std::invalid_argument("video header must be an object");
  Json j = header;
  j["type"] = "video";
  j["generation"] = generation;
  return kit::json::dump(j);
}

std::string video_wait_message(const Json& status) {
  Json j = typed("video_wait");
  j["status"] = status;
  return kit::json::dump(j);
}

std::string frame_end_message() { return kit::json::dump(typed("frame_end")); }

std::string control_message(bool enabled, std::optional<std::string_view> reason,
                            std::optional<std::string_view> error) {
  Json j = typed("control");
  j["enabled"] = enabled;
  if (reason) j["reason"] = *reason;
  if (error) j["error"] = *error;
  return kit::json::dump(j);
}

std::string video_lease_expired_message() {
  return control_message(false, control_text::video_lease_expired, control_text::video_not_shown);
}

std::string input_error_message() {
  Json j = typed("input_error");
  j["message"] = control_text::control_required;
  return kit::json::dump(j);
}

std::string error_message(std::string_view text) {
  Json j = typed("error");
  j["message"] = text;
  return kit::json::dump(j);
}

std::uint64_t server_time_ms(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace lk
