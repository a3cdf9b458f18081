// Accepting a WebSocket on a connection whose upgrade request has been read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "any_stream.hpp"
#include "ws_connection.hpp"

namespace lk {

struct WsSettings {
  std::size_t max_message = 8192;
  std::optional<std::string> subprotocol;  // named in the 101 answer when set
};

// Completes the handshake (the 101 answer carries the security headers) and starts the
// persistent reader. Nothing when the handshake failed.
kit::awaitable<std::unique_ptr<WsConnection>> accept_websocket(
    AnyStream stream, boost::beast::flat_buffer leftover,
    const boost::beast::http::request<boost::beast::http::empty_body>& upgrade, WsSettings settings);

}  // namespace lk
