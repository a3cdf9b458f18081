// The tunnel's main loop: the one task that owns the tunnel's state. It loads the device
// identity, starts the signaling task and then handles one event at a time from its
// inbox (the relay's events, the bridges' events, the 5-second tick) and from the current
// peer connection: at most one visitor, replaced by every new offer.
#pragma once

#include <memory>

#include "api.hpp"
#include "kit/asio.hpp"
#include "kit/blocking_pool.hpp"

namespace larkspire_tunnel {

// Ends only when the device identity cannot be loaded (or on an internal fault); runs
// until cancelled otherwise. `config` outlives the task.
kit::awaitable<void> tunnel_main_loop(const TunnelConfig& config, std::shared_ptr<kit::BlockingPool> pool);

}  // namespace larkspire_tunnel
