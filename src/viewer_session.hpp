// The viewer WebSocket `/ws`: the upgrade that takes the one viewer slot (a newer viewer
// replaces an older one), and the session that answers the browser's messages.
#pragma once

#include "app_state.hpp"
#include "http_answer.hpp"
#include "request.hpp"

namespace lk {

// GET /ws. Its answer carries the WebSocket session to run once the upgrade is accepted.
kit::awaitable<HttpAnswer> ws_upgrade(const AppStatePtr& st, Request& r);

}  // namespace lk
