// One bridged WebSocket: the connection to the local server and the pump that relays
// between it and the main loop. The WebSocket library itself stays in ws_client.cpp.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <limits>

#include "kit/log.hpp"
#include "kit/utf8.hpp"
#include "local_ws.hpp"
#include "log_targets.hpp"
#include "ws_client.hpp"

namespace larkspire_tunnel {

namespace {
using namespace kit::asio::experimental::awaitable_operators;

std::atomic<std::uint64_t> g_next_token{1};

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

kit::json::Json closed_info(std::uint16_t code, std::string reason) {
  return kit::json::Json{{"code", code}, {"reason", std::move(reason)}};
}

struct Pump {
  std::unique_ptr<WsClient> client;
  kit::QueueReceiver<WsCommand> commands;
  WsEventSink events;
  std::uint32_t id;
  std::uint64_t token;

  void post(decltype(WsEvent::what) what) { events(WsEvent{id, token, std::move(what)}); }

  // False: the pump ends.
  kit::awaitable<bool> from_server(WsIncoming m) {
    switch (m.kind) {
      case WsIncoming::Kind::text:
        post(ws_event::Text{std::move(m.data)});
        co_return true;
      case WsIncoming::Kind::binary:
        post(ws_event::Binary{std::move(m.data)});
        co_return true;
      case WsIncoming::Kind::closed: {
        std::string text =
            m.close_code ? fmt::format("code={} reason={}", *m.close_code, m.close_reason) : "no close frame";
        LK_LOG_WARN(log_target::local_ws, "本地 WS 关闭 id={}: {}", id, text);
        post(ws_event::Closed{closed_info(1000, text)});
        co_return false;
      }
      case WsIncoming::Kind::ended:
        LK_LOG_WARN(log_target::local_ws, "本地 WS EOF id={}", id);
        post(ws_event::Closed{closed_info(1000, "eof")});
        co_return false;
      case WsIncoming::Kind::failed:
        LK_LOG_WARN(log_target::local_ws, "本地 WS 读取错误 id={}: {}", id, m.error);
        post(ws_event::Closed{closed_info(1006, m.error)});
        co_return false;
    }
    co_return false;
  }

  kit::awaitable<bool> from_main(WsCommand cmd) {
    if (auto* t = std::get_if<ws_command::Text>(&cmd)) {
      std::string text = kit::utf8::lossy(t->bytes);
      auto ec = co_await client->send(text, true);
      co_return !ec;
    }
    if (auto* b = std::get_if<ws_command::Binary>(&cmd)) {
      auto ec = co_await client->send(b->bytes, false);
      co_return !ec;
    }
    auto* close = std::get_if<ws_command::Close>(&cmd);
    auto [code, reason] = close_args(close ? &close->value : nullptr);
    // The local server gets a plain closing handshake, not the browser's code.
    std::string empty;
    (void)co_await client->close(1000, empty);
    post(ws_event::Closed{closed_info(code, std::move(reason))});
    co_return false;
  }

  kit::awaitable<void> run() {
    for (;;) {
      auto got = co_await (client->next() || commands.async_pop());
      bool go_on;
      if (got.index() == 0) {
        WsIncoming m = std::move(std::get<0>(got));
        go_on = co_await from_server(std::move(m));
      } else {
        auto cmd = std::move(std::get<1>(got));
        if (!cmd) break;  // the entry was dropped
        WsCommand c = std::move(*cmd);
        go_on = co_await from_main(std::move(c));
      }
      if (!go_on) break;
    }
    client->abort();
  }
};

kit::awaitable<void> run_pump(std::shared_ptr<Pump> pump) { co_await pump->run(); }

kit::awaitable<kit::Result<std::unique_ptr<WsClient>>> connect_local(kit::asio::any_io_executor strand,
                                                                     std::uint16_t port, WsOpenMeta meta) {
  if (!valid_ws_path(meta.path)) co_return kit::fail("路径非法: " + kit::utf8::lossy(meta.path));
  WsClientOptions options;
  options.read_message_max = kLocalWsMessageMax;
  options.headers.emplace_back("Origin", fmt::format("http://127.0.0.1:{}", port));
  if (meta.cookie) options.headers.emplace_back("Cookie", *meta.cookie);
  if (!meta.protocols.empty()) options.headers.emplace_back("Sec-WebSocket-Protocol", fmt::format("{}", fmt::join(meta.protocols, ", ")));
  for (auto& [n, v] : options.headers)
    if (!valid_header_value(v)) co_return kit::fail(n + " 不是合法的头部值");
  // Connected to the address, with the path only as the request target: a path can never
  // name another host.
  WsUrl url{.tls = false, .host = "127.0.0.1", .port = port, .target = meta.path};
  co_return co_await ws_connect(strand, url, std::move(options));
}

}  // namespace

kit::awaitable<kit::Result<WsEntry>> spawn_local_ws(kit::asio::any_io_executor ex, std::uint32_t stream_id,
                                                    std::uint16_t port, WsOpenMeta meta, WsEventSink events) {
  auto strand = kit::asio::make_strand(ex);
  // Run on the strand that the client's later use needs; optional: co_spawn's result must
  // have a default value.
  auto on_strand = [](kit::asio::any_io_executor s, std::uint16_t p,
                      WsOpenMeta m) -> kit::awaitable<std::optional<kit::Result<std::unique_ptr<WsClient>>>> {
    co_return co_await connect_local(s, p, std::move(m));
  };
  auto connected = co_await kit::asio::co_spawn(strand, on_strand(strand, port, std::move(meta)), kit::asio::use_awaitable);
  auto client = std::move(*connected);
  if (!client) co_return kit::fail(client.error());
  auto [tx, rx] = kit::bounded_queue<WsCommand>(std::numeric_limits<std::size_t>::max());
  std::uint64_t token = g_next_token.fetch_add(1);
  std::string protocol = client.value()->subprotocol();
  auto pump = std::make_shared<Pump>(Pump{std::move(client.value()), std::move(rx), std::move(events), stream_id, token});
  pump->post(ws_event::Opened{kit::json::Json{{"protocol", protocol}}});
  kit::asio::co_spawn(strand, run_pump(pump), kit::asio::detached);
  co_return WsEntry{token, std::move(tx)};
}

}  // namespace larkspire_tunnel
