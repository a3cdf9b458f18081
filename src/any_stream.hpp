// AnyStream: one byte stream type for every connection the server serves (plain TCP,
// TLS over TCP, an in-memory pipe), so the HTTP and WebSocket code is compiled once.
// Instantiating Beast per stream type multiplied the build time several times over.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "kit/asio.hpp"

namespace lk {

namespace asio = boost::asio;

class MemoryStream;

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(kit::error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(kit::error_code)>;
  // A gather list: write_some may write from the first few buffers only.
  // A buffer sequence that holds its own list: the socket's operation keeps a copy of it
  // until the write completes, so the list must not be a view of a caller's temporary.
  struct ConstBuffers {
    std::array<asio::const_buffer, 8> items;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return items.data(); }
    const asio::const_buffer* end() const { return items.data() + count; }
  };

  struct Impl {
    virtual ~Impl() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(asio::mutable_buffer b, IoHandler h) = 0;
    virtual void write_some(const ConstBuffers& b, IoHandler h) = 0;
    // Orderly end of our sending side (TLS close_notify, TCP shutdown).
    virtual void shutdown(DoneHandler h) = 0;
    virtual void close() = 0;
    // TLS: the page's origin is https and its cookies may be marked Secure.
    virtual bool encrypted() const { return false; }
  };

  explicit AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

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
  bool encrypted() const { return impl_->encrypted(); }

 private:
  std::unique_ptr<Impl> impl_;
};

AnyStream make_tcp_stream(asio::ip::tcp::socket s);
AnyStream make_tls_stream(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> s);
AnyStream make_memory_stream(MemoryStream s, asio::any_io_executor strand);

}  // namespace lk
