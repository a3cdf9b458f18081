// One ordered byte connection (TCP, or TLS over TCP) behind a small interface, so that
// the multiplexer is compiled once and not once per stream type.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "kit/asio.hpp"

namespace quorvel::frp {

class ByteTransport {
 public:
  virtual ~ByteTransport() = default;
  // Errors come back in `ec`; a count may come with an error. A write sends a, then b.
  virtual kit::awaitable<std::size_t> read_some(kit::asio::mutable_buffer b, kit::error_code& ec) = 0;
  virtual kit::awaitable<void> write_all(kit::asio::const_buffer a, kit::asio::const_buffer b, kit::error_code& ec) = 0;
  // Ends the connection at once; pending operations finish with an error.
  virtual void close() = 0;
};

using TcpSocket = kit::asio::ip::tcp::socket;
using TlsStream = kit::asio::ssl::stream<TcpSocket>;

std::unique_ptr<ByteTransport> tcp_transport(TcpSocket socket);
std::unique_ptr<ByteTransport> tls_transport(std::unique_ptr<TlsStream> stream);

}  // namespace quorvel::frp
