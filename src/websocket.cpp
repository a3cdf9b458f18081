// The one translation unit that instantiates Boost.Beast's WebSocket code (over AnyStream).
#include "websocket.hpp"

#include <optional>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "kit/bounded_queue.hpp"
#include "kit/watch.hpp"
#include "security_headers.hpp"
#include "session_clock.hpp"

namespace lk {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

// What Beast needs to end the stream under the WebSocket: an orderly end of our side;
// the socket itself closes with the connection.
template <class Handler>
void async_teardown(beast::role_type, AnyStream& s, Handler&& h) {
  s.async_shutdown(std::forward<Handler>(h));
}
inline void beast_close_socket(AnyStream& s) { s.close(); }
inline void teardown(beast::role_type, AnyStream& s, kit::error_code& ec) {
  s.close();
  ec = {};
}

namespace {

// Messages read and not yet taken by the session: at most this many times the largest
// message (8 KiB) per connection.
constexpr std::size_t kReadAhead = 16;

struct Core {
  explicit Core(AnyStream s) : ws(std::move(s)), flood(kit::watch_channel<bool>(false)) {}
  websocket::stream<AnyStream> ws;
  beast::flat_buffer buffer;
  MessageRate rate;
  std::pair<kit::WatchSender<bool>, kit::WatchReceiver<bool>> flood;
};

class BeastWriter final : public WsWriter {
 public:
  explicit BeastWriter(std::shared_ptr<Core> c) : c_(std::move(c)) {}
  kit::awaitable<kit::error_code> write(const WsMessage& m) override {
    if (m.kind() == WsMessage::Kind::close) {
      // Without a code; the reader meets the peer's answer.
      auto [ec] = co_await c_->ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    c_->ws.text(m.kind() == WsMessage::Kind::text);
    auto b = m.bytes();
    auto [ec, n] = co_await c_->ws.async_write(asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void abort() override { c_->ws.next_layer().close(); }

 private:
  std::shared_ptr<Core> c_;
};

class BeastConnection final : public WsConnection {
 public:
  BeastConnection(std::shared_ptr<Core> c, kit::QueueReceiver<WsIncoming> rx)
      : c_(std::move(c)), rx_(std::move(rx)), writer_(std::make_shared<BeastWriter>(c_)) {}
  ~BeastConnection() override {
    kit::error_code ec;
    c_->ws.next_layer().close();
    (void)ec;
  }
  asio::any_io_executor strand() override { return c_->ws.get_executor(); }
  kit::awaitable<void> ready() override {
    if (!taken_) {
      auto take = take_next();
      co_await (std::move(take) || c_->flood.second.wait_for([](const bool& v) { return v; }));
    }
  }
  std::optional<WsIncoming> poll() override {
    if (!taken_) return rx_.try_pop();
    auto m = std::move(taken_);
    taken_.reset();
    return m;
  }
  MessageRate& rate() override { return c_->rate; }
  bool flooded() const override { return c_->flood.first.get(); }
  std::shared_ptr<WsWriter> writer() override { return writer_; }

 private:
  // The session waits for a message in a race with its own timers. A message popped just
  // as another branch won would be thrown away with the losing branch's result, so the
  // pop leaves it here instead, and `poll` hands it over whichever branch won.
  kit::awaitable<void> take_next() {
    auto got = co_await rx_.async_pop();
    taken_ = got ? std::move(*got) : WsIncoming{};
  }

  std::shared_ptr<Core> c_;
  kit::QueueReceiver<WsIncoming> rx_;
  std::shared_ptr<BeastWriter> writer_;
  std::optional<WsIncoming> taken_;
};

// One reader for the whole connection: it hands each message over and waits while the
// session has `kReadAhead` not yet taken, so a message is never lost to a cancelled read.
// Reading a few ahead lets the session take a burst one after another without waiting.
kit::awaitable<void> read_loop(std::shared_ptr<Core> c, kit::QueueSender<WsIncoming> tx) {
  for (;;) {
    c->buffer.clear();
    auto [ec, n] = co_await c->ws.async_read(c->buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      WsIncoming end;
      end.kind = ec == websocket::error::closed ? WsIncoming::Kind::close : WsIncoming::Kind::ended;
      co_await tx.async_push(std::move(end));
      co_return;
    }
    WsIncoming m;
    m.kind = c->ws.got_text() ? WsIncoming::Kind::text : WsIncoming::Kind::binary;
    m.payload = beast::buffers_to_string(c->buffer.data());
    if (!co_await tx.async_push(std::move(m))) co_return;  // the session is gone
  }
}

}  // namespace

kit::awaitable<std::unique_ptr<WsConnection>> accept_websocket(
    AnyStream stream, beast::flat_buffer, const beast::http::request<beast::http::empty_body>& upgrade,
    WsSettings settings) {
  auto c = std::make_shared<Core>(std::move(stream));
  auto& ws = c->ws;
  ws.read_message_max(settings.max_message);
  ws.auto_fragment(false);
  websocket::permessage_deflate no_deflate;
  no_deflate.server_enable = false;
  no_deflate.client_enable = false;
  ws.set_option(no_deflate);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([sub = settings.subprotocol](websocket::response_type& res) {
    if (sub) res.set(beast::http::field::sec_websocket_protocol, *sub);
    // Beast puts its own name and version into a 101 without a Server field, whatever the
    // decorator erased; a plain name of ours keeps the library and its version unsaid.
    res.set(beast::http::field::server, "Larkspire");
    for (auto& [n, v] : security_headers()) res.set(n, v);
  }));
  // Ping and pong frames never leave async_read: they are counted against the rate, and
  // refresh the session's idle time, here.
  Core* raw = c.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    if (!raw->rate.note(session_clock::now())) raw->flood.first.set(true);
  });
  auto [ec] = co_await ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  auto [tx, rx] = kit::bounded_queue<WsIncoming>(kReadAhead);
  asio::co_spawn(ws.get_executor(), read_loop(c, std::move(tx)), asio::detached);
  co_return std::make_unique<BeastConnection>(c, std::move(rx));
}

}  // namespace lk
