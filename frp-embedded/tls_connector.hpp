// The connector to the relay server: TCP, then TLS checked against the configuration's
// CA text alone and its expected name, then a yamux client session. Each stage and the
// classified failure of an attempt go into the session's shared diagnostics.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "bridge_config.hpp"
#include "connection_diagnostics.hpp"
#include "relay_connector.hpp"

namespace quorvel::frp {

using Endpoints = std::vector<kit::asio::ip::tcp::endpoint>;
// Name resolution; tests put one of their own here so that no DNS query leaves the machine.
using Resolver = std::function<kit::awaitable<kit::Result<Endpoints>>(std::string host, std::uint16_t port)>;
Resolver system_resolver();

// Reasons of a failed attempt.
enum class FailureKind { tcp, tls };
// The reason for a failure of the given kind: dns-failed, tcp-timeout, tcp-refused,
// tcp-connect-failed, tls-timeout, tls-hostname-mismatch, tls-certificate-invalid or
// tls-handshake-failed. `verify_result` is OpenSSL's verification result (X509_V_OK when
// the chain was not the problem).
std::string classify_failure(FailureKind kind, kit::error_code ec, long verify_result, bool resolving);

struct TlsConnectorOptions {
  std::chrono::milliseconds handshake_limit{5000};  // from the start to the end of the TLS handshake
  std::chrono::seconds tcp_keepalive{30};
  yamux::Options yamux;
};

class TlsConnector final : public RelayConnector {
 public:
  TlsConnector(yamux::Strand strand, const BridgeConfig& config, std::shared_ptr<ConnectionDiagnostics> diag,
               Resolver resolver = system_resolver(), TlsConnectorOptions options = {});
  kit::awaitable<kit::Result<std::shared_ptr<yamux::Session>>> open() override;

 private:
  yamux::Strand strand_;
  BridgeConfig config_;
  std::shared_ptr<ConnectionDiagnostics> diag_;
  Resolver resolver_;
  TlsConnectorOptions opt_;
};

}  // namespace quorvel::frp
