// The one translation unit that instantiates Boost.Beast's HTTP code over AnyStream (the
// head parser's rules, without a stream, are in request_head.cpp).
#include "http_server.hpp"

#include <array>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include "request_head.hpp"
#include "security_headers.hpp"
#include "websocket.hpp"
#include "ws_upgrade.hpp"

namespace lk {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandlerLimit = 10s;
// A connection that has not sent a whole request head this long after it opened (or after
// its previous answer) is closed, so idle connections cannot pile up.
constexpr auto kHeadLimit = 10s;

bool has_body(const http::request_parser<http::empty_body>& p) {
  return p.chunked() || (p.content_length() && *p.content_length() > 0);
}

// The body is a view: of the answer's own string (the answer outlives the write) or of
// static bytes, so neither a handler's text nor an embedded file is copied again here.
using Response = http::response<http::span_body<const char>>;

Response to_response(const HttpAnswer& a, unsigned version, bool head) {
  Response res{static_cast<http::status>(a.status), version};
  for (auto& [n, v] : a.headers) res.insert(n, v);
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  auto body = a.payload();
  if (head) {
    res.content_length(body.size());  // a HEAD answer tells the GET body's length and sends none
  } else {
    res.body() = {body.data(), body.size()};
    res.prepare_payload();
  }
  for (auto& [n, v] : security_headers()) res.set(n, v);
  return res;
}

// A streamed answer: the head with chunked encoding, then each chunk as it arrives,
// then the last chunk. A shutdown or a failed write ends it; the connection closes after.
kit::awaitable<void> write_streamed(AnyStream& stream, const HttpAnswer& a, unsigned version,
                                    kit::WatchReceiver<bool>& shutdown) {
  http::response<http::empty_body> res{static_cast<http::status>(a.status), version};
  for (auto& [n, v] : a.headers) res.insert(n, v);
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  for (auto& [n, v] : security_headers()) res.set(n, v);
  res.keep_alive(false);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  auto until_shutdown = [&]() -> kit::awaitable<void> {
    co_await shutdown.wait_for([](const bool& v) { return v; });
  };
  for (;;) {
    auto pop = a.chunks->async_pop();
    auto stop = until_shutdown();
    auto got = co_await (std::move(pop) || std::move(stop));
    if (got.index() == 1) co_return;
    auto& chunk = std::get<0>(got);
    if (!chunk) break;
    auto view = asio::buffer(chunk->bytes.data() + chunk->offset, chunk->bytes.size() - chunk->offset);
    if (view.size() == 0) continue;  // an empty chunk would end the body
    auto write = asio::async_write(stream, http::make_chunk(view), asio::as_tuple(asio::use_awaitable));
    auto stop_write = until_shutdown();
    auto wrote = co_await (std::move(write) || std::move(stop_write));
    if (wrote.index() == 1 || std::get<0>(std::get<0>(wrote))) co_return;
  }
  co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
}

// The answer to a request head the parser refused; nothing when the peer just went away.
std::optional<HttpAnswer> parse_refusal(const kit::error_code& ec) {
  auto status = refusal_status(ec);
  if (!status) return std::nullopt;
  return HttpAnswer::error(*status, *status == 431 ? "请求头过大" : "请求无效");
}

// Sends the refusal, ends our side and reads what the peer still sends, within bounds,
// before the close: closing with unread bytes would reset the connection and could throw
// the answer away before the peer reads it.
kit::awaitable<void> refuse_and_drain(AnyStream& stream, const HttpAnswer& a) {
  auto res = to_response(a, 11, false);
  res.keep_alive(false);
  auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  asio::steady_timer limit(co_await asio::this_coro::executor, 2s);
  auto drain = [&]() -> kit::awaitable<void> {
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < 64 * 1024;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      total += n;
    }
  };
  co_await (drain() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
}

struct Exchange {
  AppState& st;
  AnyStream& stream;
  beast::flat_buffer& buf;
  std::optional<http::request_parser<http::empty_body>>& header_parser;
  bool body_read = false;
  bool connection_broken = false;

  kit::awaitable<BodyResult> read_body(std::size_t limit, bool expect_continue, unsigned version) {
    BodyResult out;
    if (body_read || !header_parser) co_return out;
    body_read = true;
    // The announced length was checked against the header parser's limit; hold it to ours.
    if (auto n = header_parser->content_length(); n && *n > limit) {
      connection_broken = true;
      out.error = BodyError::too_large;
      co_return out;
    }
    http::request_parser<http::string_body> bp(std::move(*header_parser));
    header_parser.reset();
    bp.body_limit(limit);
    if (expect_continue) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      auto [wec, wn] = co_await http::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
      if (wec) {
        connection_broken = true;
        co_return out;
      }
    }
    auto [ec, n] = co_await http::async_read(stream, buf, bp, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      connection_broken = true;
      out.error = ec == http::error::body_limit ? BodyError::too_large : BodyError::failed;
      co_return out;
    }
    out.body = std::move(bp.get().body());
    co_return out;
  }
};

kit::awaitable<HttpAnswer> run_handler(const AppStatePtr& st, const Router& router, Request& r) {
  auto m = router.find(r.path, r.method);
  if (m.handler) co_return co_await (*m.handler)(st, r);
  if (!m.allowed.empty()) {
    HttpAnswer a{405, "", "", {}};
    std::string allow;
    for (auto& meth : m.allowed) allow += (allow.empty() ? "" : ",") + meth;
    a.header("allow", allow);
    co_return a;
  }
  co_return not_found();
}

}  // namespace

kit::awaitable<void> serve_connection(AppStatePtr st, std::shared_ptr<const Router> router, AnyStream stream,
                                      std::optional<asio::ip::address> peer) {
  beast::flat_buffer buf;
  auto shutdown = st->shutdown.subscribe();
  auto until_shutdown = [&]() -> kit::awaitable<void> {
    co_await shutdown.wait_for([](const bool& v) { return v; });
  };
  for (;;) {
    std::optional<http::request_parser<http::empty_body>> hp(std::in_place);
    configure_head_parser(*hp);
    // Between requests a shutdown ends the connection; a request under way is finished.
    asio::steady_timer head_limit(co_await asio::this_coro::executor, kHeadLimit);
    auto got = co_await (http::async_read_header(stream, buf, *hp, asio::as_tuple(asio::use_awaitable)) ||
                         until_shutdown() || head_limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() != 0) break;  // shut down, or no whole head in time
    auto [ec, n] = std::get<0>(got);
    if (ec) {
      if (auto refusal = parse_refusal(ec)) {
        co_await refuse_and_drain(stream, *refusal);
        stream.close();
        co_return;
      }
      break;
    }

    const auto& head = hp->get();
    unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    bool body_pending = has_body(*hp);
    bool expect_continue = beast::iequals(head[http::field::expect], "100-continue");
    Request req = to_request(head, peer, stream.encrypted());
    Exchange ex{*st, stream, buf, hp};
    HttpAnswer answer;
    {
      // One peer may hold only part of the permits, so slow requests from one address
      // cannot shut every other client out. Relayed connections all share one address.
      auto permit = st->request_permits.try_take(st->in_memory() ? std::nullopt : peer);
      if (!permit) {
        answer = HttpAnswer::error(503, "请求过多");
      } else if (!admitted(AdmissionRules{st->port, st->tls_port, st->lan, st->in_memory()}, req)) {
        answer = HttpAnswer::error(403, "仅允许使用 App 中显示的本机或内网地址");
      } else {
        req.read_body = [&ex, expect_continue, version](std::size_t limit) {
          return ex.read_body(limit, expect_continue, version);
        };
        asio::steady_timer limit(co_await asio::this_coro::executor, kHandlerLimit);
        auto r = co_await (run_handler(st, *router, req) || limit.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
          answer = std::move(std::get<0>(r));
        } else {
          answer = HttpAnswer::error(408, "请求超时");
          keep_alive = false;
        }
      }
    }  // the permit is given back as the answer's head leaves
    if (answer.upgrade && hp) {
      // The head leaves the middleware here: the session holds no request permit.
      auto upgrade = std::move(answer.upgrade);
      WsSettings settings;
      settings.subprotocol = upgrade->subprotocol;
      auto conn = co_await accept_websocket(std::move(stream), std::move(buf), hp->get(), std::move(settings));
      if (conn) co_await upgrade->run(std::move(conn));
      co_return;
    }
    if (answer.chunks && !req.head) {
      co_await write_streamed(stream, answer, version, shutdown);
      break;
    }
    if (body_pending && !ex.body_read) keep_alive = false;  // its body was never read
    if (ex.connection_broken && answer.status != 413) keep_alive = false;
    if (answer.status == 413) keep_alive = false;
    auto res = to_response(answer, version, req.head);
    res.keep_alive(keep_alive);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keep_alive) break;
  }
  // A TLS peer that never answers our close_notify must not keep the connection open.
  asio::steady_timer close_limit(co_await asio::this_coro::executor, 2s);
  co_await (stream.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
            close_limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  stream.close();
}

}  // namespace lk
