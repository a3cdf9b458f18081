// The bridge's texts and frames; the connection and the pump are in local_ws_bridge.cpp.
#include "local_ws.hpp"

namespace larkspire_tunnel {

kit::Result<WsOpenMeta> parse_ws_open_meta(frames::ByteView payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto j = kit::json::try_parse(text, kit::json::Duplicates::last_wins);
  if (!j) return kit::fail("WS_OPEN 不是 JSON");
  WsOpenMeta meta;
  if (!j->is_object()) return meta;
  if (auto it = j->find("path"); it != j->end() && it->is_string()) meta.path = it->get<std::string>();
  if (auto it = j->find("cookie"); it != j->end() && it->is_string()) meta.cookie = it->get<std::string>();
  if (auto it = j->find("protocols"); it != j->end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) meta.protocols.push_back(p.get<std::string>());
  return meta;
}

bool valid_ws_path(std::string_view path) {
  // "//host/x" would be read as an authority by some parsers, "#" starts a fragment.
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7F || c == '#') return false;
  return true;
}

std::vector<frames::Bytes> ws_event_frames(const WsEvent& event) {
  return std::visit(
      [&](const auto& e) -> std::vector<frames::Bytes> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ws_event::Opened>) {
          return {frames::encode(frames::WS_OPENED, event.stream_id, kit::json::dump(e.info))};
        } else if constexpr (std::is_same_v<E, ws_event::Text>) {
          return frames::encode_chunked(frames::WS_MSG_TEXT, event.stream_id, frames::bytes_of(e.bytes));
        } else if constexpr (std::is_same_v<E, ws_event::Binary>) {
          return frames::encode_chunked(frames::WS_MSG_BIN, event.stream_id, frames::bytes_of(e.bytes));
        } else {
          return {frames::encode(frames::WS_CLOSE, event.stream_id, kit::json::dump(e.info))};
        }
      },
      event.what);
}

std::pair<std::uint16_t, std::string> close_args(const kit::json::Json* value) {
  std::uint16_t code = 1000;
  std::string reason;
  if (value && value->is_object()) {
    if (auto it = value->find("code"); it != value->end()) {
      if (it->is_number_unsigned()) {
        code = static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        code = static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF);
      }
    }
    if (auto it = value->find("reason"); it != value->end() && it->is_string()) reason = it->get<std::string>();
  }
  return {code, reason};
}

frames::Bytes ws_close_frame(std::uint32_t stream_id, std::uint16_t code, std::string_view reason) {
  kit::json::Json j{{"code", code}, {"reason", std::string(reason)}};
  return frames::encode(frames::WS_CLOSE, stream_id, kit::json::dump(j));
}

}  // namespace larkspire_tunnel
