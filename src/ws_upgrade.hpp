// What a handler's answer carries when it switches the connection to WebSocket.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http_answer.hpp"
#include "kit/asio.hpp"
#include "request.hpp"

namespace lk {

class WsConnection;

struct WsUpgrade {
  std::optional<std::string> subprotocol;  // named in the 101 answer
  // The session to run on the accepted connection; it owns what the handler took.
  std::function<kit::awaitable<void>(std::unique_ptr<WsConnection>)> run;
};

// The WebSocket layer's own checks of an upgrade request (method, Connection, Upgrade,
// version, key); the refusal to answer, or nothing when it is a proper upgrade.
std::optional<HttpAnswer> websocket_upgrade_refusal(const Request& r);

}  // namespace lk
