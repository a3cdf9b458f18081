// The replay task's connection to the local web server: plain Asio, one request per
// connection, the server closes after its answer.
#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "kit/log.hpp"
#include "local_http.hpp"
#include "log_targets.hpp"

namespace larkspire_tunnel {

namespace {
using tcp = kit::asio::ip::tcp;

kit::awaitable<kit::Result<HttpResponse>> exchange(const HttpRequest& req, std::uint16_t port) {
  if (auto st = check_request(req.method, req.path, req.headers); !st) co_return kit::fail(st.error());
  auto ex = co_await kit::asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::endpoint to(kit::asio::ip::address_v4::loopback(), port);
  auto [cec] = co_await socket.async_connect(to, kit::asio::as_tuple(kit::asio::use_awaitable));
  if (cec) co_return kit::fail(cec.message());
  kit::error_code ignore;
  socket.set_option(tcp::no_delay(true), ignore);

  std::string head = request_head(req.method, req.path, req.headers, req.body.size(), port);
  std::array<kit::asio::const_buffer, 2> out{kit::asio::buffer(head), kit::asio::buffer(req.body)};
  auto [wec, wn] = co_await kit::asio::async_write(socket, out, kit::asio::as_tuple(kit::asio::use_awaitable));
  if (wec) co_return kit::fail(wec.message());

  ResponseReader reader;
  std::string block(kBodyReadBlock, '\0');
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(kit::asio::buffer(block), kit::asio::as_tuple(kit::asio::use_awaitable));
    if (rec == kit::asio::error::eof) break;
    if (rec) co_return kit::fail(rec.message());
    auto done = reader.feed(std::string_view(block.data(), n));
    if (!done) co_return kit::fail(done.error());
    if (*done) break;
  }
  co_return reader.finish();
}

}  // namespace

kit::awaitable<void> replay_http_request(HttpRequest request, std::uint16_t port, BpSender sender) {
  auto res = co_await exchange(request, port);
  std::vector<frames::Bytes> out;
  if (res) {
    out = response_frames(request.stream_id, res.value());
  } else {
    LK_LOG_WARN(log_target::api, "本地 HTTP 请求失败 id={}: {}", request.stream_id, res.error());
    out = text_response_frames(request.stream_id, 502, "local server error: " + res.error());
  }
  // Named, not a temporary inside the co_await: g++ 12 destroys those twice.
  for (auto& f : out) {
    frames::Bytes frame = std::move(f);
    co_await send_response_frames(sender, std::move(frame));
  }
}

}  // namespace larkspire_tunnel
