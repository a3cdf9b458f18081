// The strict JSON reader in both duplicate modes. A document it reads must be written
// and read again to the same value; the strict mode takes nothing the lenient one refuses.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "kit/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using kit::json::Duplicates;
  auto strict = kit::json::try_parse(text, Duplicates::refuse);
  auto lenient = kit::json::try_parse(text, Duplicates::last_wins);
  if (strict) FUZZ_CHECK(lenient.has_value());
  for (auto* doc : {&strict, &lenient}) {
    if (!*doc) continue;
    auto written = kit::json::dump(**doc);
    auto back = kit::json::try_parse(written, Duplicates::refuse);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(kit::json::dump(*back) == written);
  }
  return 0;
}
