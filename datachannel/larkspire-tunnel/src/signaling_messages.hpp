// The messages that the signaling relay sends to a host, as the host reads them. The relay
// is an outside server: members that are absent or of another type take their defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/json.hpp"

namespace larkspire_tunnel {

namespace relay {
struct Challenge {
  std::string nonce;
};
struct AuthOk {
  std::optional<std::string> device;
  kit::json::Json ice_servers;  // an array, empty when absent
  bool registered = false;
};
struct AuthFailed {
  std::string error;
};
struct Offer {
  std::string sdp;
};
struct Candidate {
  std::string candidate;
  std::string mid;
};
struct PeerLeft {};
}  // namespace relay
using RelayMessage = std::variant<relay::Challenge, relay::AuthOk, relay::AuthFailed, relay::Offer,
                                  relay::Candidate, relay::PeerLeft>;

// Nothing for text the host ignores (not JSON, no string "type", another type, a signal
// that is neither an offer nor a candidate).
std::optional<RelayMessage> read_relay_message(std::string_view text);

}  // namespace larkspire_tunnel
