#include "byte_transport.hpp"

#include "read_ahead_bio.hpp"

#include <array>
#include <cerrno>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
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

// TLS through Asio's stream: its memory pipe copies every byte twice more and sends
// each record in a system call of its own. Kept for a handshake that left bytes on their
// way out, which the direct form below cannot take over.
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

// After Asio's handshake, OpenSSL talks to the non-blocking socket itself: records are
// read ahead in large pieces through a buffer of ours, and a batch's records leave in few
// writes through a buffer. The stream object stays only as the owner of the connection and the socket.
class DirectTlsTransport final : public ByteTransport {
 public:
  // Null when the handshake left bytes still to be sent (then the caller keeps Asio's path).
  static std::unique_ptr<ByteTransport> take_over(std::unique_ptr<TlsStream>& s) {
    SSL* ssl = s->native_handle();
    BIO* pipe = SSL_get_rbio(ssl);
    if (!pipe || BIO_ctrl_wpending(pipe) != 0) return nullptr;
    error_code ec;
    s->next_layer().native_non_blocking(true, ec);
    if (ec) return nullptr;
    const int fd = static_cast<int>(s->next_layer().native_handle());
    BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* wbio = BIO_new(BIO_f_buffer());
    if (!sock || !wbio || BIO_set_write_buffer_size(wbio, kWriteBuffer) != 1) {
      BIO_free(sock);
      BIO_free(wbio);
      return nullptr;
    }
    BIO_push(wbio, sock);
    // What came in behind the handshake (session tickets, say) is read before the socket.
    std::vector<unsigned char> early(BIO_ctrl_pending(pipe));
    if (!early.empty()) {
      int got = BIO_read(pipe, early.data(), static_cast<int>(early.size()));
      early.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    BIO* rbio = new_read_ahead_bio(fd, early, kReadAhead);
    if (!rbio) {
      BIO_free_all(wbio);
      return nullptr;
    }
    // Frees the memory pipe's inner end; Asio frees its outer end with the stream.
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_read_ahead(ssl, 1);
    // Buffers kept between records spare an allocation per record.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    return std::unique_ptr<ByteTransport>(new DirectTlsTransport(std::move(s)));
  }

  awaitable<std::size_t> read_some(asio::mutable_buffer b, error_code& ec) override {
    ec = {};
    for (;;) {
      if (closed_) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      std::size_t n = 0;
      ERR_clear_error();
      int r = SSL_read_ex(ssl(), b.data(), b.size(), &n);
      if (r == 1) {
        if (!writing_ && BIO_wpending(SSL_get_wbio(ssl())) > 0) BIO_flush(SSL_get_wbio(ssl()));
        co_return n;
      }
      int err = SSL_get_error(ssl(), r);
      if (!co_await wait_for(err, ec)) co_return 0;
    }
  }

  awaitable<void> write_all(asio::const_buffer a, asio::const_buffer b, error_code& ec) override {
    ec = {};
    writing_ = true;
    struct Done {
      bool& w;
      ~Done() { w = false; }
    } done{writing_};
    for (auto part : {a, b}) {
      const auto* p = static_cast<const std::uint8_t*>(part.data());
      std::size_t left = part.size();
      while (left > 0) {
        if (closed_) {
          ec = asio::error::operation_aborted;
          co_return;
        }
        std::size_t n = 0;
        ERR_clear_error();
        int r = SSL_write_ex(ssl(), p, left, &n);
        if (r == 1) {
          p += n;
          left -= n;
          continue;
        }
        if (!co_await wait_for(SSL_get_error(ssl(), r), ec)) co_return;
      }
    }
    for (;;) {
      if (closed_) {
        ec = asio::error::operation_aborted;
        co_return;
      }
      BIO* w = SSL_get_wbio(ssl());
      if (BIO_flush(w) == 1) co_return;
      if (!BIO_should_retry(w)) {
        ec = asio::error::broken_pipe;
        co_return;
      }
      co_await s_->next_layer().async_wait(TcpSocket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  void close() override {
    closed_ = true;
    error_code ignored;
    s_->lowest_layer().shutdown(TcpSocket::shutdown_both, ignored);
    s_->lowest_layer().close(ignored);
  }

 private:
  static constexpr long kWriteBuffer = 256 * 1024;
  static constexpr std::size_t kReadAhead = 256 * 1024;

  explicit DirectTlsTransport(std::unique_ptr<TlsStream> s) : s_(std::move(s)) {}
  SSL* ssl() { return s_->native_handle(); }

  // After a failed call: waits for the socket when OpenSSL asks for it (true), or turns
  // the failure into `ec` (false).
  awaitable<bool> wait_for(int err, error_code& ec) {
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto what = err == SSL_ERROR_WANT_READ ? TcpSocket::wait_read : TcpSocket::wait_write;
      co_await s_->next_layer().async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && closed_) ec = asio::error::operation_aborted;
      co_return !ec;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
    } else if (err == SSL_ERROR_SYSCALL) {
      ec = errno ? error_code(errno, asio::error::get_system_category()) : error_code(asio::error::eof);
    } else {
      ec = asio::ssl::error::stream_truncated;
      if (unsigned long e = ERR_peek_last_error(); e && ERR_GET_REASON(e) != SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
    }
    ERR_clear_error();
    co_return false;
  }

  std::unique_ptr<TlsStream> s_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ByteTransport> tcp_transport(TcpSocket socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}
std::unique_ptr<ByteTransport> tls_transport(std::unique_ptr<TlsStream> stream) {
  if (auto direct = DirectTlsTransport::take_over(stream)) return direct;
  return std::make_unique<TlsTransport>(std::move(stream));
}

}  // namespace quorvel::frp
