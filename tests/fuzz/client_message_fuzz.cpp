// The viewer's WebSocket text messages: anything a browser sends. A message the reader
// takes is re-encoded the way the desktop engine receives it and must read back the same;
// a refusal is always one of the session-ending texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kit/json.hpp"
#include "protocol.hpp"

namespace {

bool documented(std::string_view e) {
  namespace t = lk::protocol_text;
  for (auto known : {t::invalid_message, t::bad_client_time, t::bad_position, t::bad_button, t::bad_scroll,
                     t::bad_key, t::bad_text})
    if (e == known) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = lk::decode_client_message(text);
  if (!m) {
    FUZZ_CHECK(documented(m.error()));
    return 0;
  }
  auto wire = kit::json::dump(m->to_json());
  auto again = lk::decode_client_message(wire);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(kit::json::dump(again->to_json()) == wire);
  return 0;
}
