// The HTTPS listener's self-signed certificate and TLS configuration.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "kit/result.hpp"

namespace lk {

// The machine's interface addresses other than 127.0.0.0/8 and ::1, without duplicates,
// IPv4 before IPv6, each numerically ascending. Nothing when they cannot be read.
std::vector<boost::asio::ip::address> interface_addresses();

struct SelfSigned;  // certificate and key, owned by OpenSSL objects
using SelfSignedPtr = std::shared_ptr<SelfSigned>;

// A new P-256 key and an ECDSA-SHA256 certificate for CN "Larkspire" whose alternative
// names are localhost, 127.0.0.1, ::1 and then `extra`.
kit::Result<SelfSignedPtr> make_self_signed(const std::vector<boost::asio::ip::address>& extra);

// TLS 1.2 and 1.3 only, no client authentication, the one certificate.
kit::Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const SelfSigned& cert);

// The certificate as PEM (tests and diagnostics).
std::string certificate_pem(const SelfSigned& cert);

}  // namespace lk
