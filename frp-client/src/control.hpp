// The host's side of the control-service protocol: challenge, then signed acquire, renew,
// release (and ready, for the ingress probe) requests, each a blocking HTTPS POST relative
// to a base address ending in "/frp/v1/", and the checks a lease must pass before the relay
// bridge is started with it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "frp-client/src/https_client.hpp"
#include "frp-client/src/identity.hpp"
#include "frp-client/src/signed_request.hpp"
#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace frp_client {

// The error of every control operation; its display text is the message alone. Callers
// act on the codes "SLOT_UNAVAILABLE", "CAPACITY", "NETWORK" and "DEVICE_ID_TAKEN".
struct ControlError {
  std::string code;
  std::string message;
  const std::string& text() const { return message; }
};

template <class T>
class ControlResult {
 public:
  ControlResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  ControlResult(ControlError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const ControlError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ControlError> v_;
};
using ControlStatus = ControlResult<kit::Done>;

// A host for the relay: 1 to 253 bytes, none of / @ ? # % or backslash, and a URL host
// (a domain, an IPv4 address or a bracketed IPv6 address), or a bare IPv6 address, which
// the relay bridge takes without brackets.
bool valid_frp_host(std::string_view host);

// The error code of a refusal: the body's top-level "errorCode" when it is 1 to 64 of
// A-Z, 0-9 and "_", else "HTTP_" and the status.
std::string refusal_code(std::string_view body, long status);

struct Renewal {
  std::string lease_id;
  std::uint64_t generation = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t renew_after = 0;
};

std::optional<Renewal> parse_renewal(std::string_view body);

// The relay bridge's part of a lease.
struct LeaseConfig {
  std::string server_addr;
  std::uint16_t server_port = 0;
  std::string tls_server_name;
  std::string trusted_ca_pem;
  kit::SecretString token;
  std::string proxy_name;
  std::uint16_t remote_port = 0;
  std::int64_t lease_expires_at = 0;
};

class FrpLease {
 public:
  // The reply of a signed acquire, by its form alone: exactly its members (in "config"
  // too) with their JSON types, "gatewayCaPem" optional.
  static std::optional<FrpLease> parse(std::string_view body);

  std::uint32_t schema() const { return schema_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& lease_id() const { return lease_id_; }
  std::uint64_t generation() const { return generation_; }
  const std::string& public_origin() const { return public_origin_; }
  const std::string& discovery_url() const { return discovery_url_; }
  std::uint64_t renew_after() const { return renew_after_; }
  const std::string& gateway_ca_pem() const { return gateway_ca_pem_; }
  const LeaseConfig& config() const { return config_; }
  std::int64_t expires_at() const { return config_.lease_expires_at; }

  // The bridge configuration as compact JSON, keys in the bridge's order, with the current
  // expiry; "FRP 配置编码失败" when it cannot be written.
  kit::Result<kit::SecretString> bridge_config() const;
  // Takes the renewal's expiry and renewAfter when it fits this lease at `now`; otherwise
  // "FRP 续期与当前租约不匹配" and the lease stays as it was.
  kit::Status apply_renewal(const Renewal& renewal);
  kit::Status apply_renewal(const Renewal& renewal, std::uint64_t now);
  // Its device number and generation; the credentials as "<redacted>".
  std::string describe() const;

 private:
  std::uint32_t schema_ = 0;
  std::string device_id_;
  std::string lease_id_;
  std::uint64_t generation_ = 0;
  std::string public_origin_;
  std::string discovery_url_;
  std::uint64_t renew_after_ = 0;
  std::string gateway_ca_pem_;
  LeaseConfig config_;
};

// Whether `renewal` continues `lease` at `now`: the same lease and generation, an expiry
// no earlier than the current one and in (now + 5, now + 3600], renewAfter in (now, expiry).
bool renewal_fits(const FrpLease& lease, const Renewal& renewal, std::uint64_t now);

// The ASCII serialization of an https URL's origin: lowercase scheme and host, the port
// unless it is 443, an IPv6 host bracketed in its shortest form.
std::optional<std::string> https_origin(std::string_view absolute_url);

using UnixClock = std::function<std::uint64_t()>;
std::uint64_t unix_now();

class ControlClient {
 public:
  // The client for the service at `base_url`, trusting `ca_pem` alone (the platform's
  // roots when empty). Fails with the text of the first rule that does not hold.
  static kit::Result<ControlClient> create(std::string_view base_url, std::string_view ca_pem,
                                           DeviceIdentity identity, UnixClock clock = unix_now);

  ControlResult<FrpLease> acquire();
  ControlResult<Renewal> renew(const FrpLease& lease);
  ControlStatus release(const FrpLease& lease);
  // The ingress probe: a signed "ready" carrying both tokens, then a GET of "api/frp-health"
  // on the lease's public origin with "X-Quorvel-Probe: challenge", whose answer must carry
  // "proof". The tokens must be 64 bytes each and differ (else PROBE, nothing sent).
  ControlStatus ready_and_verify(const FrpLease& lease, std::string_view challenge, std::string_view proof);

  // A POST of `body` to `path` resolved against the base address; the body of a 200 reply.
  ControlResult<kit::SecretString> post_json(std::string_view path, std::string_view body);
  // Challenge, then the envelope over `payload` to "lease"; the body of its 200 reply.
  ControlResult<kit::SecretString> signed_call(SecretJson payload);
  // The payload of a renew, release or ready request for `lease`, with a fresh requestId.
  ControlResult<SecretJson> lease_payload(const FrpLease& lease, std::string_view operation);

  const DeviceIdentity& identity() const { return identity_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& origin() const { return origin_; }
  const kit::SecretString& acquire_request_id() const { return request_id_; }
  std::uint64_t now() const { return clock_(); }
  HttpsClient& http() { return http_; }

 private:
  ControlClient(std::string base_url, std::string origin, std::string host, HttpsClient http,
                DeviceIdentity identity, kit::SecretString request_id, UnixClock clock);
  std::optional<ControlError> check_lease(const FrpLease& lease) const;

  std::string base_url_;  // normalized
  std::string origin_;
  std::string host_;      // as https_origin writes it
  HttpsClient http_;
  DeviceIdentity identity_;
  kit::SecretString request_id_;
  UnixClock clock_;
};

}  // namespace frp_client
