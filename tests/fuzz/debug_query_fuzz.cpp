// The debug stream's query: only "token", once. A refusal names the reader's rule.
#include <cstdint>
#include <string_view>

#include "debug_stream.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto p = lk::read_parameters(query);
  if (!p) FUZZ_CHECK(p.error().rfind("Failed to deserialize query string: ", 0) == 0);
  return 0;
}
