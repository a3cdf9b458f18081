// An in-memory duplex pipe whose ends behave as Asio byte streams, so the web server
// serves connections handed over by the relay tunnel exactly as it serves TCP ones.
//
// Each direction buffers a bounded number of bytes: a writer facing a full buffer
// waits for the reader (a write may be partial, as write_some allows), a reader facing
// an empty one waits for data or end of stream. The two ends may run on different
// io_contexts: every operation completes on its handler's associated executor (by
// default the stream's own), always by post, never inline from the other end's thread.
//
// Outcomes of pending operations are decided once, under the pipe's mutex, and bytes
// move only at that moment: an operation cancelled through its token's cancellation
// slot completes with operation_aborted having transferred nothing.
//
// Errors:
// - a read after the peer shut down its sending side (or closed) and every buffered
//   byte was read: asio::error::eof;
// - a write after the peer closed, or after this end's own shutdown_send: broken_pipe;
// - any operation on a closed or moved-from end: bad_descriptor; operations pending on
//   an end when it is closed: operation_aborted.
// At most one read and one write should be outstanding per end, as for a socket;
// further ones queue behind them. A parked operation keeps outstanding work on its
// completion executor; when that executor's io_context is destroyed first, the parked
// handler is destroyed with it, uninvoked, as a socket's would be.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

namespace lk {

namespace detail {
class MemoryPipe;
// Most callers pass one to three buffers; Beast's serializer a handful more.
using ReadBuffers = boost::container::small_vector<boost::asio::mutable_buffer, 8>;
using WriteBuffers = boost::container::small_vector<boost::asio::const_buffer, 8>;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

template <class Buffers, class Sequence>
Buffers collect_buffers(const Sequence& seq) {
  Buffers out;
  for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
    typename Buffers::value_type b(*it);
    if (b.size() != 0) out.push_back(b);
  }
  return out;
}
}  // namespace detail

// One end of an in-memory duplex pipe. Move-only; destroying an end closes it.
class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemoryStream(MemoryStream&& other) noexcept;
  MemoryStream& operator=(MemoryStream&& other) noexcept;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream();

  executor_type get_executor() const { return executor_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& seq) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, executor_);
          start_read(detail::collect_buffers<detail::ReadBuffers>(seq), detail::IoHandler(std::move(handler)),
                     std::move(ex));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& seq) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, executor_);
          start_write(detail::collect_buffers<detail::WriteBuffers>(seq), detail::IoHandler(std::move(handler)),
                      std::move(ex));
        },
        token, buffers);
  }

  // Half-close: the peer reads what is buffered, then end of stream. This end's pending
  // writes complete with operation_aborted, later ones with broken_pipe; reading goes on.
  void shutdown_send();
  // Both directions. This end's pending operations complete with operation_aborted;
  // the peer reads what was buffered towards it, then end of stream, and its writes
  // fail with broken_pipe. Bytes buffered towards this end are dropped.
  void close();
  bool is_open() const;

  // Relayed connections carry no addresses of their own; both read 127.0.0.1:8787.
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  boost::asio::ip::tcp::endpoint remote_endpoint() const;

 private:
  friend std::pair<MemoryStream, MemoryStream> make_memory_duplex(boost::asio::any_io_executor,
                                                                  boost::asio::any_io_executor, std::size_t);
  MemoryStream(std::shared_ptr<detail::MemoryPipe> pipe, int side, executor_type ex);
  void start_read(detail::ReadBuffers&& buffers, detail::IoHandler handler, boost::asio::any_io_executor ex);
  void start_write(detail::WriteBuffers&& buffers, detail::IoHandler handler, boost::asio::any_io_executor ex);

  std::shared_ptr<detail::MemoryPipe> pipe_;
  int side_ = 0;
  executor_type executor_;
};

// Two connected ends: `a` completes its operations on executor `a`, the other on `b`.
// Each direction buffers at most `capacity_per_direction` bytes (at least 1).
std::pair<MemoryStream, MemoryStream> make_memory_duplex(boost::asio::any_io_executor a,
                                                         boost::asio::any_io_executor b,
                                                         std::size_t capacity_per_direction = 65536);

// The WebSocket closing step (found by Beast through argument-dependent lookup). Bytes
// already sent stay readable for the peer, so no draining is needed before closing.
// Beast's last resort on a failed WebSocket (argument-dependent lookup as well).
inline void beast_close_socket(MemoryStream& stream) { stream.close(); }

void teardown(boost::beast::role_type role, MemoryStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, MemoryStream& stream, TeardownHandler&& handler) {
  boost::system::error_code ec;
  teardown(role, stream, ec);
  // append keeps the handler's associated executor and allocator.
  boost::asio::post(stream.get_executor(), boost::asio::append(std::forward<TeardownHandler>(handler), ec));
}

}  // namespace lk
