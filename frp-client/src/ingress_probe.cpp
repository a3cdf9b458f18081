// The ingress probe: before the share link is handed out, proof that the lease's public
// entry reaches this host's own in-memory web server. The control service learns both
// tokens through a signed "ready"; then the health path is fetched through the public
// entry with the challenge, and only this host's server can answer with the proof.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "frp-client/src/control.hpp"
#include "kit/json.hpp"

namespace frp_client {

namespace urls = boost::urls;

namespace {

constexpr std::size_t kTokenLength = 64;
// A health answer carries {"proof": ...} and little else; one byte more counts as no proof.
constexpr std::size_t kHealthBodyLimit = 2048;
constexpr std::string_view kEntryFailed = "FRP HTTPS 入口回源验证失败";

ControlError not_ready(std::string_view message) { return ControlError{"NOT_READY", std::string(message)}; }

// The header value holds the challenge: wiped when the request goes.
struct ProbeRequest {
  HttpsRequest request;
  ~ProbeRequest() {
    for (auto& [name, value] : request.headers) kit::wipe(value.data(), value.size());
  }
};

// The body's top-level "proof" when it is a string.
std::optional<kit::SecretString> proof_of(std::string_view body) {
  auto parsed = kit::json::try_parse(body);
  if (!parsed) return std::nullopt;
  SecretJson j(std::move(*parsed));
  if (!j.get().is_object()) return std::nullopt;
  auto it = j.get().find("proof");
  if (it == j.get().end() || !it->is_string()) return std::nullopt;
  return kit::SecretString(std::string_view(it->get_ref<const std::string&>()));
}

}  // namespace

ControlStatus ControlClient::ready_and_verify(const FrpLease& lease, std::string_view challenge,
                                              std::string_view proof) {
  if (challenge.size() != kTokenLength || proof.size() != kTokenLength || kit::constant_time_equal(challenge, proof))
    return ControlError{"PROBE", "FRP 入口验证参数无效"};

  auto payload = lease_payload(lease, "ready");
  if (!payload) return payload.error();
  payload->get()["challenge"] = std::string(challenge);
  payload->get()["proof"] = std::string(proof);
  auto reply = signed_call(std::move(*payload));
  if (!reply) return reply.error();
  {
    auto confirmed = kit::json::try_parse(reply->view());
    const bool ready = confirmed && confirmed->is_object() && confirmed->contains("ready") &&
                       (*confirmed)["ready"].is_boolean() && (*confirmed)["ready"].get<bool>();
    if (!ready) return not_ready("FRP 控制面尚未确认入口就绪");
  }

  auto probe = build_http_client(lease.gateway_ca_pem());
  if (!probe) return ControlError{"TLS", probe.error()};

  auto origin = urls::parse_uri(lease.public_origin());
  auto path = urls::parse_relative_ref("api/frp-health");
  urls::url target;
  if (!origin || !path || !urls::resolve(*origin, *path, target)) return ControlError{"CONFIG", "FRP 入口无效"};

  ProbeRequest probe_request;
  HttpsRequest& request = probe_request.request;
  request.method = "GET";
  request.url = std::string(target.buffer());
  // The challenge alone: curl's default Accept is turned off.
  request.headers = {{"X-Quorvel-Probe", std::string(challenge)}, {"Accept", ""}};
  request.body_limit = kHealthBodyLimit;
  HttpsReply answer = probe->send(request);
  if (answer.outcome == HttpsReply::Outcome::network || answer.status != 200) return not_ready(kEntryFailed);
  if (answer.outcome == HttpsReply::Outcome::read) return not_ready("FRP HTTPS 验证响应无效");
  if (answer.outcome == HttpsReply::Outcome::too_large) return not_ready(kEntryFailed);

  auto got = proof_of(answer.body.view());
  // Equal lengths first, then every byte, without stopping at the first difference.
  if (!got || !kit::constant_time_equal(got->view(), proof)) return not_ready(kEntryFailed);
  return kit::Done{};
}

}  // namespace frp_client
