// Serving one HTTP connection: keep-alive, header-first parsing, admission, the route
// table, the body limit and the answer, until the peer leaves or the server shuts down.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "any_stream.hpp"
#include "app_state.hpp"
#include "router.hpp"

namespace lk {

namespace asio = boost::asio;

kit::awaitable<void> serve_connection(AppStatePtr state, std::shared_ptr<const Router> router, AnyStream stream,
                                      std::optional<boost::asio::ip::address> peer);

}  // namespace lk
