// ByteStream: one byte stream type (plain TCP or TLS over TCP) for the tunnel's WebSocket
// clients, so that the WebSocket code is compiled once: Beast instantiated per stream type
// costs minutes of build time each.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "kit/asio.hpp"
#include "kit/result.hpp"

namespace larkspire_tunnel {

namespace asio = boost::asio;

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(kit::error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(kit::error_code)>;
  // A gather list held by value: a socket operation that cannot finish at once keeps its
  // own copy, so nothing points into a caller's frame that is gone by then.
  struct ConstBuffers {
    using value_type = asio::const_buffer;
    using const_iterator = const asio::const_buffer*;
    std::array<asio::const_buffer, 8> items;
    std::size_t count = 0;
    const_iterator begin() const { return items.data(); }
    const_iterator end() const { return items.data() + count; }
  };
  struct Impl {
    virtual ~Impl() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(asio::mutable_buffer b, IoHandler h) = 0;
    virtual void write_some(const ConstBuffers& b, IoHandler h) = 0;
    virtual void shutdown(DoneHandler h) = 0;  // orderly end of our sending side
    virtual void close() = 0;
  };

  explicit ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;

  executor_type get_executor() { return impl_->get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(kit::error_code, std::size_t)>(
        [](auto handler, Impl* impl, asio::mutable_buffer b) { impl->read_some(b, IoHandler(std::move(handler))); },
        token, impl_.get(), first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers list;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && list.count < list.items.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) list.items[list.count++] = b;
    }
    return asio::async_initiate<Token, void(kit::error_code, std::size_t)>(
        [](auto handler, Impl* impl, ConstBuffers l) { impl->write_some(l, IoHandler(std::move(handler))); }, token,
        impl_.get(), list);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(kit::error_code)>(
        [](auto handler, Impl* impl) { impl->shutdown(DoneHandler(std::move(handler))); }, token, impl_.get());
  }

  void close() { impl_->close(); }

 private:
  std::unique_ptr<Impl> impl_;
};

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

ByteStream make_tcp_stream(asio::ip::tcp::socket s);
ByteStream make_tls_stream(std::unique_ptr<TlsSocket> s);

// A client context that verifies the server's chain against OpenSSL's default trust
// (which honours SSL_CERT_FILE and SSL_CERT_DIR).
kit::Result<std::shared_ptr<asio::ssl::context>> make_tls_client_context();
// Before the handshake: SNI (for a name, not an address) and the check that the
// certificate names `host`; OpenSSL does neither unless asked.
kit::Status prepare_tls_client(TlsSocket& s, const std::string& host);

}  // namespace larkspire_tunnel
