#include "tls_connector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quorvel::frp {

namespace asio = kit::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using kit::awaitable;
using kit::error_code;
using namespace asio::experimental::awaitable_operators;

Resolver system_resolver() {
  return [](std::string host, std::uint16_t port) -> awaitable<kit::Result<Endpoints>> {
    tcp::resolver r(co_await asio::this_coro::executor);
    error_code ec;
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    const std::string service = std::to_string(port);
    auto results = co_await r.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || results.empty()) co_return kit::fail("dns-failed");
    Endpoints out;
    for (auto& e : results) out.push_back(e.endpoint());
    co_return out;
  };
}

std::string classify_failure(FailureKind kind, error_code ec, long verify_result, bool resolving) {
  if (resolving) return "dns-failed";
  if (verify_result == X509_V_ERR_HOSTNAME_MISMATCH || verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return "tls-hostname-mismatch";
  if (verify_result != X509_V_OK) return "tls-certificate-invalid";
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted)
    return kind == FailureKind::tls ? "tls-timeout" : "tcp-timeout";
  if (ec == asio::error::connection_refused) return "tcp-refused";
  return kind == FailureKind::tls ? "tls-handshake-failed" : "tcp-connect-failed";
}

TlsConnector::TlsConnector(yamux::Strand strand, const BridgeConfig& config, std::shared_ptr<ConnectionDiagnostics> diag,
                           Resolver resolver, TlsConnectorOptions options)
    : strand_(std::move(strand)), config_(config), diag_(std::move(diag)), resolver_(std::move(resolver)),
      opt_(options) {}

namespace {

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void set_keepalive(tcp::socket& s, std::chrono::seconds every) {
  int fd = s.native_handle();
  int on = 1;
  int secs = static_cast<int>(every.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

awaitable<kit::Result<std::shared_ptr<yamux::Session>>> TlsConnector::open() {
  const std::uint64_t attempt = diag_->begin_attempt();
  auto fail = [&](const std::string& reason) {
    diag_->error(attempt, reason);
    return kit::fail(reason);
  };

  X509StorePtr store = ca_store_from_pem(config_.trusted_ca_pem);
  if (!store) {
    diag_->error(attempt, "tls-certificate-invalid");
    co_return kit::fail(kConfigError);
  }
  // Intermediate or leaf certificates in the CA text are trust anchors as they stand.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);

  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cert_store(ctx.native_handle(), store.release());  // the context owns it now
  ctx.set_verify_mode(ssl::verify_peer);

  // Everything up to the end of the handshake shares one time limit.
  const auto deadline = std::chrono::steady_clock::now() + opt_.handshake_limit;

  asio::steady_timer dns_limit(strand_, deadline);
  // The resolver's awaitable is made first: its text argument would otherwise be a
  // temporary of the co_await, which g++ 12 destroys twice.
  auto resolving = resolver_(config_.server_addr, static_cast<std::uint16_t>(config_.server_port));
  auto resolved = co_await (std::move(resolving) || dns_limit.async_wait(asio::use_awaitable));
  if (resolved.index() == 1) co_return fail("dns-failed");
  auto& endpoints = std::get<0>(resolved);
  if (!endpoints || endpoints->empty()) co_return fail("dns-failed");

  auto stream = std::make_unique<TlsStream>(strand_, ctx);
  auto& sock = stream->next_layer();
  error_code ec;
  {
    asio::steady_timer t(strand_, deadline);
    auto r = co_await (asio::async_connect(sock, *endpoints, asio::redirect_error(asio::use_awaitable, ec)) ||
                       t.async_wait(asio::use_awaitable));
    if (r.index() == 1) ec = asio::error::timed_out;
  }
  if (ec) co_return fail(classify_failure(FailureKind::tcp, ec, X509_V_OK, false));
  set_keepalive(sock, opt_.tcp_keepalive);
  // A batch's last segment must not wait for the peer's delayed acknowledgement of the
  // one before it (Nagle): a picture's tail would sit in our socket for up to 40 ms.
  // Our writes are whole batches already, so Nagle has nothing left to coalesce.
  {
    error_code ignored;  // a socket without it still works, only slower to answer
    sock.set_option(tcp::no_delay(true), ignored);
  }

  SSL* s = stream->native_handle();
  if (is_ip_literal(config_.tls_server_name)) {
    // An address is checked against the certificate's IP entries; no SNI carries it.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), config_.tls_server_name.c_str());
  } else {
    SSL_set_hostflags(s, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    SSL_set1_host(s, config_.tls_server_name.c_str());
    SSL_set_tlsext_host_name(s, config_.tls_server_name.c_str());
  }
  diag_->stage(attempt, "tls-handshake");
  {
    asio::steady_timer t(strand_, deadline);
    auto r = co_await (stream->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec)) ||
                       t.async_wait(asio::use_awaitable));
    if (r.index() == 1) ec = asio::error::timed_out;
  }
  if (ec) {
    long verify = SSL_get_verify_result(s);
    error_code ignored;
    stream->lowest_layer().close(ignored);
    co_return fail(classify_failure(FailureKind::tls, ec, verify, false));
  }
  auto session = yamux::Session::start(strand_, tls_transport(std::move(stream)), opt_.yamux);
  diag_->stage(attempt, "tunnel-connected");
  co_return session;
}

}  // namespace quorvel::frp
