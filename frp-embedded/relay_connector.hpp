// One way to the relay server: each `open` is a fresh connection attempt that ends in a
// yamux session on the caller's strand.
#pragma once

#include <memory>

#include "kit/asio.hpp"
#include "kit/result.hpp"
#include "yamux_session.hpp"

namespace quorvel::frp {

class RelayConnector {
 public:
  virtual ~RelayConnector() = default;
  virtual kit::awaitable<kit::Result<std::shared_ptr<yamux::Session>>> open() = 0;
};

}  // namespace quorvel::frp
