// The relay bridge's configuration text: a refusal is always the one error text, and an
// accepted configuration holds every rule.
#include <cstdint>
#include <string_view>

#include "frp-embedded/bridge_config.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::int64_t now = 1'800'000'000;
  auto c = quorvel::frp::parse_bridge_config(text, now);
  if (!c) {
    FUZZ_CHECK(c.error() == quorvel::frp::kConfigError);
    return 0;
  }
  FUZZ_CHECK(quorvel::frp::valid_frp_host(c->server_addr));
  FUZZ_CHECK(c->lease_expires_at > now && c->lease_expires_at <= now + 3600);
  FUZZ_CHECK(c->remote_port >= 10000 && c->remote_port <= 65535);
  return 0;
}
