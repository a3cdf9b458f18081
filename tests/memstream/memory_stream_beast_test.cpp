// Beast's HTTP and WebSocket code runs over the pipe as over a socket.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "memory_stream.hpp"
#include "two_loops.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using kit::awaitable;
using lk::MemoryStream;
using lk::test::TwoLoops;

static_assert(beast::is_async_read_stream<MemoryStream>::value);
static_assert(beast::is_async_write_stream<MemoryStream>::value);

// A request whose body is several times the pipe's capacity, and its answer, each
// written on one thread and parsed on the other.
TEST(MemoryStreamBeast, HttpRequestAndResponseAcrossTwoThreads) {
  TwoLoops loops;
  auto [client, server] = lk::make_memory_duplex(loops.ex(0), loops.ex(1));
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);

  auto served = loops.spawn(1, [&]() -> awaitable<http::request<http::string_body>> {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(server, buffer, req, asio::use_awaitable);
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = "got " + std::to_string(req.body().size());
    res.prepare_payload();
    co_await http::async_write(server, res, asio::use_awaitable);
    co_return req;
  });
  auto asked = loops.spawn(0, [&]() -> awaitable<http::response<http::string_body>> {
    http::request<http::string_body> req{http::verb::post, "/api/clipboard?x=1", 11};
    req.set(http::field::host, "127.0.0.1:8787");
    req.body() = body;
    req.prepare_payload();
    co_await http::async_write(client, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(client, buffer, res, asio::use_awaitable);
    co_return res;
  });

  auto req = served.get();
  auto res = asked.get();
  EXPECT_EQ(req.method(), http::verb::post);
  EXPECT_EQ(req.target(), "/api/clipboard?x=1");
  EXPECT_EQ(req[http::field::host], "127.0.0.1:8787");
  EXPECT_TRUE(req.body() == body);
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "got 300000");
}

// The WebSocket handshake, a message each way and the closing handshake, which ends in
// the stream's teardown on both sides.
TEST(MemoryStreamBeast, WebSocketSessionAndClose) {
  TwoLoops loops;
  auto [c, s] = lk::make_memory_duplex(loops.ex(0), loops.ex(1));
  websocket::stream<MemoryStream> client(std::move(c)), server(std::move(s));

  auto served = loops.spawn(1, [&]() -> awaitable<std::string> {
    co_await server.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await server.async_read(buffer, asio::use_awaitable);
    std::string text = beast::buffers_to_string(buffer.data());
    server.text(true);
    co_await server.async_write(asio::buffer("echo " + text), asio::use_awaitable);
    buffer.clear();
    auto [ec, n] = co_await server.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec != websocket::error::closed) throw boost::system::system_error(ec);
    co_return text;
  });
  auto asked = loops.spawn(0, [&]() -> awaitable<std::string> {
    co_await client.async_handshake("127.0.0.1:8787", "/ws", asio::use_awaitable);
    client.text(true);
    co_await client.async_write(asio::buffer(std::string(100000, 'w')), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await client.async_read(buffer, asio::use_awaitable);
    co_await client.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  });

  EXPECT_EQ(served.get(), std::string(100000, 'w'));
  EXPECT_EQ(asked.get(), "echo " + std::string(100000, 'w'));
  EXPECT_FALSE(client.next_layer().is_open());
  EXPECT_FALSE(server.next_layer().is_open());
}
