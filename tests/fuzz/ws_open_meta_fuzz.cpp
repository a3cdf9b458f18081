// The browser's WS_OPEN and WS_CLOSE payloads as the tunnel's WebSocket bridge reads them.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "local_ws.hpp"

using namespace larkspire_tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  frames::ByteView payload(data, size);
  auto meta = parse_ws_open_meta(payload);
  if (meta && valid_ws_path(meta->path)) {
    FUZZ_CHECK(meta->path.starts_with('/') && !meta->path.starts_with("//"));
    FUZZ_CHECK(meta->path.find_first_of(std::string_view("\r\n \0#", 5)) == std::string::npos);
  }
  auto close = kit::json::try_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  auto [code, reason] = close_args(close ? &*close : nullptr);
  auto frame = ws_close_frame(7, code, reason);
  auto parsed = frames::parse(frame);
  FUZZ_CHECK(parsed && parsed->type == frames::WS_CLOSE);
  if (meta) {
    for (auto& f : ws_event_frames(WsEvent{3, 1, ws_event::Text{meta->path}})) FUZZ_CHECK(f.size() <= 60'000);
  }
  return 0;
}
