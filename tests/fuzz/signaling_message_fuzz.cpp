// Text messages from the signaling relay (an outside server), as the host reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signaling_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = larkspire_tunnel::read_relay_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m) {
    if (auto* ok = std::get_if<larkspire_tunnel::relay::AuthOk>(&*m); ok && !ok->ice_servers.is_array()) __builtin_trap();
  }
  return 0;
}
