#include "byte_stream.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/ssl.h>

namespace larkspire_tunnel {

namespace {

class TcpImpl final : public ByteStream::Impl {
 public:
  explicit TcpImpl(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  ByteStream::executor_type get_executor() override { return s_.get_executor(); }
  void read_some(asio::mutable_buffer b, ByteStream::IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void write_some(const ByteStream::ConstBuffers& b, ByteStream::IoHandler h) override {
    s_.async_write_some(b, std::move(h));
  }
  void shutdown(ByteStream::DoneHandler h) override {
    kit::error_code ec;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    asio::post(s_.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
  void close() override {
    kit::error_code ec;
    s_.close(ec);
  }

 private:
  asio::ip::tcp::socket s_;
};

class TlsImpl final : public ByteStream::Impl {
 public:
  explicit TlsImpl(std::unique_ptr<TlsSocket> s) : s_(std::move(s)) {}
  ByteStream::executor_type get_executor() override { return s_->get_executor(); }
  void read_some(asio::mutable_buffer b, ByteStream::IoHandler h) override { s_->async_read_some(b, std::move(h)); }
  void write_some(const ByteStream::ConstBuffers& b, ByteStream::IoHandler h) override {
    s_->async_write_some(b, std::move(h));
  }
  void shutdown(ByteStream::DoneHandler h) override { s_->async_shutdown(std::move(h)); }
  void close() override {
    kit::error_code ec;
    s_->lowest_layer().close(ec);
  }

 private:
  std::unique_ptr<TlsSocket> s_;
};

}  // namespace

ByteStream make_tcp_stream(asio::ip::tcp::socket s) { return ByteStream(std::make_unique<TcpImpl>(std::move(s))); }
ByteStream make_tls_stream(std::unique_ptr<TlsSocket> s) { return ByteStream(std::make_unique<TlsImpl>(std::move(s))); }

kit::Result<std::shared_ptr<asio::ssl::context>> make_tls_client_context() {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return kit::fail(e.what());
  }
}

kit::Status prepare_tls_client(TlsSocket& s, const std::string& host) {
  kit::error_code ec;
  asio::ip::make_address(host, ec);
  bool is_address = !ec;
  // RFC 6066: SNI carries host names only.
  if (!is_address && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
    return kit::fail("TLS: cannot set the server name");
  s.set_verify_mode(asio::ssl::verify_peer);
  s.set_verify_callback(asio::ssl::host_name_verification(host), ec);
  if (ec) return kit::fail(ec.message());
  return kit::ok();
}

}  // namespace larkspire_tunnel
