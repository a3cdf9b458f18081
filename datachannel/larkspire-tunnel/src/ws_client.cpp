// The one translation unit that instantiates Boost.Beast's WebSocket client (over ByteStream).
#include "ws_client.hpp"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "byte_stream_beast.hpp"
#include "kit/bounded_queue.hpp"

namespace larkspire_tunnel {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

kit::Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return kit::fail("relay address must start with ws:// or wss://: " + std::string(url));
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return kit::fail("relay address must not hold user information");
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return kit::fail("relay address: unclosed [ in the host");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return kit::fail("relay address: bad text after the host");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return kit::fail("relay address has no host");
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\') return kit::fail("relay address: bad host");
  if (port.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || v > 6553) return kit::fail("relay address: bad port");
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return kit::fail("relay address: bad port");
    out.port = static_cast<std::uint16_t>(v);
  }
  auto hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.host = std::string(host);
  out.target = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
  for (char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return kit::fail("relay address: bad character in the path");
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  kit::error_code ec;
  auto a = asio::ip::make_address(lower, ec);
  return !ec && a.is_loopback();
}

namespace {

struct Core {
  explicit Core(ByteStream s) : ws(std::move(s)) {}
  websocket::stream<ByteStream> ws;
  beast::flat_buffer buffer;
  std::function<void()> on_control;
  bool close_received = false;
  std::string subprotocol;
  std::shared_ptr<asio::ssl::context> tls_ctx;  // outlives the stream that uses it
};

WsIncoming end_of(const kit::error_code& ec, Core& c) {
  WsIncoming m;
  if (ec == websocket::error::closed) {
    m.kind = WsIncoming::Kind::closed;
    auto r = c.ws.reason();
    if (r.code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(r.code);
    m.close_reason = std::string(r.reason.data(), r.reason.size());
  } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    m.kind = WsIncoming::Kind::ended;
  } else {
    m.kind = WsIncoming::Kind::failed;
    m.error = ec.message();
  }
  return m;
}

// One reader for the whole connection, so a cancelled wait never cancels a read (which
// would leave the WebSocket unusable); it waits until each message was taken.
kit::awaitable<void> read_loop(std::shared_ptr<Core> c, kit::QueueSender<WsIncoming> tx) {
  for (;;) {
    c->buffer.clear();
    auto [ec, n] = co_await c->ws.async_read(c->buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      WsIncoming end = end_of(ec, *c);  // named: see the note in ws_connect
      co_await tx.async_push(std::move(end));
      co_return;
    }
    WsIncoming m;
    m.kind = c->ws.got_text() ? WsIncoming::Kind::text : WsIncoming::Kind::binary;
    m.data = beast::buffers_to_string(c->buffer.data());
    if (!co_await tx.async_push(std::move(m))) co_return;
  }
}

class BeastClient final : public WsClient {
 public:
  BeastClient(std::shared_ptr<Core> c, kit::QueueReceiver<WsIncoming> rx) : c_(std::move(c)), rx_(std::move(rx)) {}
  ~BeastClient() override { c_->ws.next_layer().close(); }

  kit::awaitable<WsIncoming> next() override {
    if (ended_) co_return *ended_;
    if (!taken_) co_await take();
    WsIncoming m = std::move(*taken_);
    taken_.reset();
    if (m.kind != WsIncoming::Kind::text && m.kind != WsIncoming::Kind::binary) ended_ = m;
    co_return m;
  }
  kit::awaitable<kit::error_code> send(std::string_view data, bool text) override {
    c_->ws.text(text);
    auto [ec, n] = co_await c_->ws.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  kit::awaitable<kit::error_code> ping() override {
    auto [ec] = co_await c_->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  kit::awaitable<kit::error_code> close(std::uint16_t code, std::string reason) override {
    websocket::close_reason r;
    r.code = code;
    r.reason = reason;
    auto [ec] = co_await c_->ws.async_close(r, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  bool close_received() const override { return c_->close_received; }
  void abort() override { c_->ws.next_layer().close(); }
  const std::string& subprotocol() const override { return c_->subprotocol; }

 private:
  // The pop stores what it got here before it completes, so a caller that raced next()
  // against a timer and lost finds the message at its next call.
  kit::awaitable<void> take() {
    auto got = co_await rx_.async_pop();
    taken_ = got ? std::move(*got) : WsIncoming{};
  }

  std::shared_ptr<Core> c_;
  kit::QueueReceiver<WsIncoming> rx_;
  std::optional<WsIncoming> taken_;
  std::optional<WsIncoming> ended_;
};

std::string host_header(const WsUrl& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != (u.tls ? 443 : 80)) h += ":" + std::to_string(u.port);
  return h;
}

}  // namespace

kit::awaitable<kit::Result<std::unique_ptr<WsClient>>> ws_connect(asio::any_io_executor strand, const WsUrl& url,
                                                                  WsClientOptions options) {
  using R = kit::Result<std::unique_ptr<WsClient>>;
  tcp::resolver resolver(strand);
  tcp::socket socket(strand);
  std::unique_ptr<TlsSocket> tls;
  std::shared_ptr<asio::ssl::context> ctx;
  std::shared_ptr<Core> core;

  // The limit closes whatever is pending: the awaited step then fails and we see the flag.
  auto timer = std::make_shared<asio::steady_timer>(strand);
  auto expired = std::make_shared<bool>(false);
  auto stage = std::make_shared<std::function<void()>>([&] {
    resolver.cancel();
    kit::error_code ec;
    socket.close(ec);
  });
  if (options.time_limit.count() > 0) {
    timer->expires_after(options.time_limit);
    timer->async_wait([timer, expired, stage](kit::error_code ec) {
      if (ec) return;
      *expired = true;
      if (*stage) (*stage)();
    });
  }
  struct Disarm {
    std::shared_ptr<asio::steady_timer> t;
    std::shared_ptr<std::function<void()>> s;
    ~Disarm() {
      *s = nullptr;
      t->cancel();
    }
  } disarm{timer, stage};
  auto failed = [&](const std::string& what) -> R {
    if (*expired) {
      auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(options.time_limit).count() / 1000.0;
      return kit::fail(fmt::format("连接与握手超过 {} 秒未完成", secs));
    }
    return kit::fail(what);
  };

  // Arguments are named, never temporaries with destructors: g++ 12 destroys those twice
  // inside a co_await expression.
  std::string service = std::to_string(url.port);
  auto [rec, results] = co_await resolver.async_resolve(url.host, service, asio::as_tuple(asio::use_awaitable));
  if (rec || *expired) co_return failed(rec ? rec.message() : "resolve");
  auto [cec, ep] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  if (cec || *expired) co_return failed(cec ? cec.message() : "connect");
  kit::error_code ignore;
  socket.set_option(tcp::no_delay(true), ignore);

  if (url.tls) {
    auto c = make_tls_client_context();
    if (!c) co_return failed(c.error());
    ctx = std::move(c.value());
    tls = std::make_unique<TlsSocket>(std::move(socket), *ctx);
    if (auto st = prepare_tls_client(*tls, url.host); !st) co_return failed(st.error());
    *stage = [&] {
      kit::error_code ec;
      tls->lowest_layer().close(ec);
    };
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec || *expired) co_return failed(hec ? hec.message() : "TLS");
    core = std::make_shared<Core>(make_tls_stream(std::move(tls)));
    core->tls_ctx = ctx;
  } else {
    core = std::make_shared<Core>(make_tcp_stream(std::move(socket)));
  }
  Core* raw = core.get();
  *stage = [raw] { raw->ws.next_layer().close(); };

  auto& ws = core->ws;
  websocket::permessage_deflate no_deflate;
  no_deflate.client_enable = false;
  no_deflate.server_enable = false;
  ws.set_option(no_deflate);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  if (options.read_message_max > 0) ws.read_message_max(options.read_message_max);
  auto headers = std::move(options.headers);
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [n, v] : headers) req.set(n, v);
  }));
  core->on_control = std::move(options.on_control);
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      raw->close_received = true;
    } else if (raw->on_control) {
      raw->on_control();
    }
  });
  websocket::response_type res;
  std::string host = host_header(url);
  auto [wec] = co_await ws.async_handshake(res, host, url.target, asio::as_tuple(asio::use_awaitable));
  if (wec || *expired) co_return failed(wec ? wec.message() : "handshake");
  auto proto = res[beast::http::field::sec_websocket_protocol];
  bool ascii = true;
  for (char ch : proto)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ascii = false;
  if (ascii) core->subprotocol = std::string(proto);

  auto [tx, rx] = kit::bounded_queue<WsIncoming>(1);
  asio::co_spawn(strand, read_loop(core, std::move(tx)), asio::detached);
  co_return R(std::unique_ptr<WsClient>(std::make_unique<BeastClient>(core, std::move(rx))));
}

}  // namespace larkspire_tunnel
