#include "any_stream.hpp"

#include "memory_stream.hpp"

#include <span>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>

namespace lk {

namespace {

class TcpImpl final : public AnyStream::Impl {
 public:
  explicit TcpImpl(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  AnyStream::executor_type get_executor() override { return s_.get_executor(); }
  void read_some(asio::mutable_buffer b, AnyStream::IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void write_some(const AnyStream::ConstBuffers& b, AnyStream::IoHandler h) override {
    s_.async_write_some(b, std::move(h));
  }
  void shutdown(AnyStream::DoneHandler h) override {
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

class TlsImpl final : public AnyStream::Impl {
 public:
  explicit TlsImpl(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> s) : s_(std::move(s)) {}
  AnyStream::executor_type get_executor() override { return s_->get_executor(); }
  void read_some(asio::mutable_buffer b, AnyStream::IoHandler h) override { s_->async_read_some(b, std::move(h)); }
  void write_some(const AnyStream::ConstBuffers& b, AnyStream::IoHandler h) override {
    s_->async_write_some(b, std::move(h));
  }
  void shutdown(AnyStream::DoneHandler h) override { s_->async_shutdown(std::move(h)); }
  void close() override {
    kit::error_code ec;
    s_->lowest_layer().close(ec);
  }
  bool encrypted() const override { return true; }

 private:
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> s_;
};

// A relayed connection: its completions land on the server's strand, whatever the
// relay side's executor is.
class MemoryImpl final : public AnyStream::Impl {
 public:
  MemoryImpl(MemoryStream s, asio::any_io_executor strand) : s_(std::move(s)), strand_(std::move(strand)) {}
  AnyStream::executor_type get_executor() override { return strand_; }
  void read_some(asio::mutable_buffer b, AnyStream::IoHandler h) override {
    s_.async_read_some(b, asio::bind_executor(strand_, std::move(h)));
  }
  void write_some(const AnyStream::ConstBuffers& b, AnyStream::IoHandler h) override {
    s_.async_write_some(std::span<const asio::const_buffer>(b.items.data(), b.count),
                        asio::bind_executor(strand_, std::move(h)));
  }
  void shutdown(AnyStream::DoneHandler h) override {
    s_.shutdown_send();
    asio::post(strand_, [h = std::move(h)]() mutable { std::move(h)(kit::error_code{}); });
  }
  void close() override { s_.close(); }

 private:
  MemoryStream s_;
  asio::any_io_executor strand_;
};

}  // namespace

AnyStream make_memory_stream(MemoryStream s, asio::any_io_executor strand) {
  return AnyStream(std::make_unique<MemoryImpl>(std::move(s), std::move(strand)));
}

AnyStream make_tcp_stream(asio::ip::tcp::socket s) { return AnyStream(std::make_unique<TcpImpl>(std::move(s))); }

AnyStream make_tls_stream(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> s) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(s)));
}

}  // namespace lk
