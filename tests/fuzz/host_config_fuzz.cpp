// The configuration text of lk_start: a refusal is one of its two error texts.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "host_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = lk::parse_host_config(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().rfind("配置无效", 0) == 0 || parsed.error().rfind("FRP 配置无效", 0) == 0);
    return 0;
  }
  return 0;
}
