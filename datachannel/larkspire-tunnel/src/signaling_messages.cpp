#include "signaling_messages.hpp"

namespace larkspire_tunnel {

namespace {
using kit::json::Json;

std::string string_or(const Json& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::optional<RelayMessage> read_relay_message(std::string_view text) {
  auto parsed = kit::json::try_parse(text, kit::json::Duplicates::last_wins);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "challenge") return relay::Challenge{string_or(j, "nonce", "")};
  if (t == "auth-ok") {
    relay::AuthOk ok;
    if (auto d = j.find("device"); d != j.end() && d->is_string()) ok.device = d->get<std::string>();
    auto ice = j.find("iceServers");
    ok.ice_servers = ice != j.end() && ice->is_array() ? *ice : Json::array();
    auto reg = j.find("registered");
    ok.registered = reg != j.end() && reg->is_boolean() && reg->get<bool>();
    return ok;
  }
  if (t == "auth-failed") return relay::AuthFailed{string_or(j, "error", "未知原因")};
  if (t == "peer-left") return relay::PeerLeft{};
  if (t != "signal") return std::nullopt;
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return std::nullopt;
  if (auto sdp = data->find("sdp"); sdp != data->end()) {
    if (!sdp->is_object()) return std::nullopt;
    auto st = sdp->find("type");
    auto body = sdp->find("sdp");
    if (st != sdp->end() && st->is_string() && st->get_ref<const std::string&>() == "offer" && body != sdp->end() &&
        body->is_string())
      return relay::Offer{body->get<std::string>()};
    return std::nullopt;  // an answer, or anything else, even with a candidate beside it
  }
  if (auto c = data->find("candidate"); c != data->end() && c->is_object())
    return relay::Candidate{string_or(*c, "candidate", ""), string_or(*c, "sdpMid", "0")};
  return std::nullopt;
}

}  // namespace larkspire_tunnel
