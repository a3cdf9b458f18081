// The peer-to-peer tunnel's seams in the core: its running handle and its status sink.
#pragma once

#include "kit/json.hpp"

namespace lk {

class TunnelHandle {
 public:
  virtual ~TunnelHandle() = default;
  virtual void stop() = 0;  // returns when the tunnel's thread has ended
};

// Stores the tunnel's latest status report for lk_status.
void store_tunnel_status(kit::json::Json status);

}  // namespace lk
