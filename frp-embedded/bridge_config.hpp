// The one JSON object that starts a relay bridge: where the relay server is, how to check
// it, how to log in to it, and the one TCP proxy to keep there until the lease ends.
// Parsing is strict (it is built by our own relay tunnel client) and every failure is the
// one error text, so nothing about a refused configuration leaks across the C interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/x509_vfy.h>

#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace quorvel::frp {

inline constexpr const char* kConfigError = "invalid embedded FRP configuration";
inline constexpr std::size_t kMaxConfigBytes = 65536;
inline constexpr std::size_t kMaxCaPemBytes = 32768;
inline constexpr std::int64_t kMaxLeaseAheadSeconds = 3600;

struct BridgeConfig {
  std::string server_addr;
  int server_port = 0;
  std::string tls_server_name;
  std::string trusted_ca_pem;
  kit::SecretString token;
  std::string proxy_name;
  int remote_port = 0;
  std::int64_t lease_expires_at = 0;
};

// Whole Unix seconds, truncated.
std::int64_t unix_now();

// Bytes to configuration, validated against `now`.
kit::Result<BridgeConfig> parse_bridge_config(std::string_view bytes, std::int64_t now);
kit::Status validate_bridge_config(const BridgeConfig& c, std::int64_t now);

// A host name of LDH labels, or an IPv4/IPv6 literal (no brackets, no zone) that is
// neither unspecified nor multicast.
bool valid_frp_host(std::string_view host);
bool valid_proxy_name(std::string_view name);

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// A fresh store holding the CERTIFICATE blocks of `pem` that parse, and nothing else
// (never the system's roots); null when none parses.
X509StorePtr ca_store_from_pem(std::string_view pem, int* count = nullptr);

}  // namespace quorvel::frp
