// The clipboard's content rules on both sides: the host's checks of a PUT and of the
// engine's reply, and the engine's check of a write request. Every refusal carries a
// text; content that the host passes as valid PNG or text, the engine passes too.
#include <cstdint>
#include <string>
#include <string_view>

#include "clipboard.hpp"
#include "desktop/clipboard/desktop_clipboard.hpp"
#include "fuzz_check.hpp"
#include "kit/base64.hpp"
#include "kit/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* type = (data[0] & 1) ? "image/png" : "text/plain";
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  auto host = lk::clipboard::validate(type, bytes);
  if (host) FUZZ_CHECK(!host->empty());

  bool engine_ok = true;
  try {
    larkspire::desktop::DesktopClipboard::validateClipboardData(
        std::span<const std::uint8_t>(data + 1, size - 1), type);
  } catch (const larkspire::desktop::DesktopClipboard::Failure& f) {
    engine_ok = false;
    FUZZ_CHECK(!f.message().empty());
  }
  // The host checks a PNG's header only; the engine decodes it: it may refuse more.
  if (!host && std::string_view(type) == "text/plain") FUZZ_CHECK(engine_ok);

  // The same bytes as an engine reply, and as raw reply JSON.
  auto reply = kit::json::Json{{"mime", type}, {"data", kit::base64::encode(bytes)}};
  auto read = lk::clipboard::read_response(reply);
  FUZZ_CHECK(read.ok() == !host);
  if (auto raw = kit::json::try_parse(bytes)) {
    auto r = lk::clipboard::read_response(*raw);
    if (!r) FUZZ_CHECK(!r.error().empty());
  }
  return 0;
}
