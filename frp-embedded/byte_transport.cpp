#include "byte_transport.hpp"

#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace quorvel::frp {

namespace {

namespace asio = kit::asio;
using kit::awaitable;
using kit::error_code;

class TcpTransport final : public ByteTransport {
 public:
  explicit TcpTransport(TcpSocket s) : s_(std::move(s)) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer b, error_code& ec) override {
    co_return co_await s_.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  }
  awaitable<void> write_all(asio::const_buffer a, asio::const_buffer b, error_code& ec) override {
    co_await asio::async_write(s_, std::array<asio::const_buffer, 2>{a, b}, asio::redirect_error(asio::use_awaitable, ec));
  }
  void close() override {
    error_code ignored;
    s_.shutdown(TcpSocket::shutdown_both, ignored);
    s_.close(ignored);
  }

 private:
  TcpSocket s_;
};

class TlsTransport final : public ByteTransport {
 public:
  explicit TlsTransport(std::unique_ptr<TlsStream> s) : s_(std::move(s)) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer b, error_code& ec) override {
    co_return co_await s_->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  }
  awaitable<void> write_all(asio::const_buffer a, asio::const_buffer b, error_code& ec) override {
    co_await asio::async_write(*s_, std::array<asio::const_buffer, 2>{a, b}, asio::redirect_error(asio::use_awaitable, ec));
  }
  // No TLS close_notify: the session is over and the peer learns it from the TCP close.
  void close() override {
    error_code ignored;
    s_->lowest_layer().shutdown(TcpSocket::shutdown_both, ignored);
    s_->lowest_layer().close(ignored);
  }

 private:
  std::unique_ptr<TlsStream> s_;
};

}  // namespace

std::unique_ptr<ByteTransport> tcp_transport(TcpSocket socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}
std::unique_ptr<ByteTransport> tls_transport(std::unique_ptr<TlsStream> stream) {
  return std::make_unique<TlsTransport>(std::move(stream));
}

}  // namespace quorvel::frp
