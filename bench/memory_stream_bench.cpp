// Throughput and round-trip latency of the in-memory duplex pipe, its ends on two
// io_contexts run by two threads (as a relayed connection and the web server are).
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "kit/asio.hpp"
#include "memory_stream.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void throughput(std::size_t chunk, std::size_t total) {
  asio::io_context io_a, io_b;
  auto [a, b] = lk::make_memory_duplex(io_a.get_executor(), io_b.get_executor());
  std::vector<char> out(chunk, 'x'), in(chunk);
  std::size_t ops = 0;
  auto t0 = Clock::now();
  asio::co_spawn(io_a, [&]() -> asio::awaitable<void> {
    for (std::size_t sent = 0; sent < total;) sent += co_await a.async_write_some(asio::buffer(out), asio::use_awaitable);
    a.shutdown_send();
  }, asio::detached);
  asio::co_spawn(io_b, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, n] = co_await b.async_read_some(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      ++ops;
    }
  }, asio::detached);
  std::thread ta([&] { io_a.run(); });
  io_b.run();
  ta.join();
  double s = seconds_since(t0);
  std::printf("throughput  chunk %7zu B: %8.1f MiB/s, %9.0f reads/s\n", chunk, total / s / (1 << 20), ops / s);
}

void ping_pong(std::size_t size, int rounds) {
  asio::io_context io_a, io_b;
  auto [a, b] = lk::make_memory_duplex(io_a.get_executor(), io_b.get_executor());
  std::vector<char> buf_a(size, 'p'), buf_b(size);
  auto t0 = Clock::now();
  asio::co_spawn(io_a, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      co_await asio::async_write(a, asio::buffer(buf_a), asio::use_awaitable);
      co_await asio::async_read(a, asio::buffer(buf_a), asio::use_awaitable);
    }
    a.shutdown_send();
  }, asio::detached);
  asio::co_spawn(io_b, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, n] = co_await asio::async_read(b, asio::buffer(buf_b), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      co_await asio::async_write(b, asio::buffer(buf_b), asio::use_awaitable);
    }
  }, asio::detached);
  std::thread ta([&] { io_a.run(); });
  io_b.run();
  ta.join();
  std::printf("round trip  %7zu B: %8.2f us\n", size, seconds_since(t0) / rounds * 1e6);
}

}  // namespace

int main() {
  for (std::size_t chunk : {1024u, 16384u, 65536u, 262144u}) throughput(chunk, std::size_t(512) << 20);
  for (std::size_t size : {1u, 1024u, 60000u}) ping_pong(size, 20000);
}
