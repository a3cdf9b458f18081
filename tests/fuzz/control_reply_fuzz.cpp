// The control service's replies: the lease, the challenge, the renewal and the refusal
// body. The first byte picks the reader. What a reader accepts writes out and reads again
// the same; a refusal's code is the service's own form or the status.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frp-client/src/control.hpp"
#include "fuzz_check.hpp"

namespace {

using nlohmann::json;

void lease(std::string_view text) {
  auto l = frp_client::FrpLease::parse(text);
  if (!l) return;
  auto config = l->bridge_config();
  FUZZ_CHECK(config.ok());
  // The bridge's eight keys in their order, holding what the lease held.
  auto j = json::parse(config->view());
  static const char* kKeys[] = {"serverAddr", "serverPort", "tlsServerName", "trustedCaPem",
                                "token", "proxyName", "remotePort", "leaseExpiresAt"};
  FUZZ_CHECK(j.size() == 8);
  std::size_t at = 0;
  for (const char* k : kKeys) {
    const auto pos = config->view().find(std::string("\"") + k + "\":");
    FUZZ_CHECK(pos != std::string_view::npos && pos >= at);
    at = pos;
  }
  const auto& c = l->config();
  FUZZ_CHECK(j["serverAddr"] == c.server_addr && j["tlsServerName"] == c.tls_server_name);
  FUZZ_CHECK(j["trustedCaPem"] == c.trusted_ca_pem && j["token"] == c.token.str() && j["proxyName"] == c.proxy_name);
  FUZZ_CHECK(j["serverPort"] == c.server_port && j["remotePort"] == c.remote_port);
  FUZZ_CHECK(j["leaseExpiresAt"] == c.lease_expires_at);
  FUZZ_CHECK(l->describe().find("<redacted>") != std::string::npos);
}

void challenge(std::string_view text) {
  auto c = frp_client::parse_challenge(text);
  if (!c) return;
  auto again = frp_client::parse_challenge(
      json{{"challengeId", c->challenge_id}, {"nonce", c->nonce}, {"expiresAt", c->expires_at}}.dump());
  FUZZ_CHECK(again && again->challenge_id == c->challenge_id && again->nonce == c->nonce &&
             again->expires_at == c->expires_at);
}

void renewal(std::string_view text) {
  auto r = frp_client::parse_renewal(text);
  if (!r) return;
  auto again = frp_client::parse_renewal(json{{"leaseId", r->lease_id}, {"generation", r->generation},
                                              {"expiresAt", r->expires_at}, {"renewAfter", r->renew_after}}
                                             .dump());
  FUZZ_CHECK(again && again->lease_id == r->lease_id && again->generation == r->generation &&
             again->expires_at == r->expires_at && again->renew_after == r->renew_after);
}

void refusal(std::string_view text) {
  const std::string code = frp_client::refusal_code(text, 503);
  if (code == "HTTP_503") return;
  FUZZ_CHECK(!code.empty() && code.size() <= 64);
  for (char ch : code) FUZZ_CHECK((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: lease(text); break;
    case 1: challenge(text); break;
    case 2: renewal(text); break;
    default: refusal(text); break;
  }
  return 0;
}
