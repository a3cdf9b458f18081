// The tunnel's WebSocket client (towards the signaling relay, and towards the local web
// server). The WebSocket library stays in ws_client.cpp, its one translation unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/asio.hpp"
#include "kit/result.hpp"

namespace larkspire_tunnel {

namespace asio = boost::asio;

// "ws://host[:port][/path[?query]]" or "wss://..."; IPv6 addresses in brackets.
struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
};
kit::Result<WsUrl> parse_ws_url(std::string_view url);
// "localhost", 127.0.0.0/8 or ::1: traffic that never leaves the machine.
bool is_loopback_host(std::string_view host);

struct WsIncoming {
  enum class Kind { text, binary, closed, ended, failed };
  Kind kind = Kind::ended;
  std::string data;                       // text or binary payload
  std::optional<std::uint16_t> close_code;  // closed: the frame's code, none without one
  std::string close_reason;
  std::string error;  // failed: the read error's text
};

struct WsClientOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
  // Resolve, connect, TLS and upgrade together; zero: no limit.
  std::chrono::steady_clock::duration time_limit{};
  // The largest message taken from the server; zero: the WebSocket library's default.
  std::size_t read_message_max = 0;
  // Called on the client's strand for every ping and pong that arrives.
  std::function<void()> on_control;
};

class WsClient {
 public:
  virtual ~WsClient() = default;
  // The next message. Cancelling the wait loses nothing: a message that arrived
  // meanwhile is handed to the next call. After an end, every call gives that end again.
  virtual kit::awaitable<WsIncoming> next() = 0;
  // Sends one message; the error of a failed send.
  virtual kit::awaitable<kit::error_code> send(std::string_view data, bool text) = 0;
  virtual kit::awaitable<kit::error_code> ping() = 0;
  // The server's close frame has arrived: next() gives that close once the closing
  // handshake is done, and a ping from now on can only fail.
  virtual bool close_received() const = 0;
  virtual kit::awaitable<kit::error_code> close(std::uint16_t code, std::string reason) = 0;
  // Closes the socket at once; pending operations complete with an error.
  virtual void abort() = 0;
  // The subprotocol the server selected ("" for none or for a value that is not ASCII).
  virtual const std::string& subprotocol() const = 0;
};

// Opens the connection on `strand`, which every later use of the client must run on.
kit::awaitable<kit::Result<std::unique_ptr<WsClient>>> ws_connect(asio::any_io_executor strand, const WsUrl& url,
                                                                  WsClientOptions options);

}  // namespace larkspire_tunnel
