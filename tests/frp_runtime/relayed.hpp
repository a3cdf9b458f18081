// One HTTP exchange over a relayed stream, as the relay hands connections to the
// in-memory web server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "bridge.hpp"

#include "kit/asio.hpp"
#include "kit/bounded_queue.hpp"
#include "memory_stream.hpp"

namespace frptest {

// A desktop that answers every request with an empty reply: the web pages and the probe
// need no screen.
inline std::uint8_t* refuse_all(const std::uint8_t*, std::size_t, std::size_t* out) {
  if (!out) return nullptr;
  *out = 0;
  return static_cast<std::uint8_t*>(std::malloc(1));
}
inline void release(std::uint8_t* p, std::size_t) { std::free(p); }
inline std::shared_ptr<lk::NativeDesktop> null_desktop() { return std::make_shared<lk::NativeDesktop>(refuse_all, release); }

inline kit::awaitable<void> exchange_over(lk::MemoryStream c, std::string request, std::string* answer) {
  namespace asio = boost::asio;
  co_await asio::async_write(c, asio::buffer(request), asio::use_awaitable);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    answer->append(buf, n);
    if (ec) break;
  }
}

// Sends `request` over a new stream of `tx` and reads the answer to its end; empty when
// the server no longer takes streams.
inline std::string relay(kit::QueueSender<lk::MemoryStream>& tx, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto [client, server] = lk::make_memory_duplex(io.get_executor(), io.get_executor());
  if (tx.try_push(std::move(server)) != kit::PushResult::queued) return {};
  std::string answer;
  asio::co_spawn(io, exchange_over(std::move(client), request, &answer), asio::detached);
  io.run();
  return answer;
}

inline std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace frptest
