// The local service behind the bridge benches' proxy: a loopback listener that hands every
// connection to `serve` on a thread of its own.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

namespace frp_bench {

class LoopbackService {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

  explicit LoopbackService(Serve serve)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}), serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([s = std::move(s), serve = serve_]() mutable { serve(s); }).detach();
      }
    });
  }
  ~LoopbackService() {
    // A blocking accept wakes on shutdown, not on close (close first would also leave no
    // descriptor to shut down), so the order matters for the bench to end.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Serve serve_;
  std::thread thread_;
};

}  // namespace frp_bench
