// Internet mode's seams between the host web server and the relay tunnel client: the
// relay settings, the snapshot the runtime reports, and the in-memory web server that the
// runtime starts through a factory. Header-only, so that the relay client library uses
// these types without linking the core (the core links the client, never the reverse).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/bounded_queue.hpp"
#include "kit/json.hpp"
#include "kit/result.hpp"
#include "kit/secret.hpp"
#include "kit/watch.hpp"
#include "memory_stream.hpp"

namespace lk {

struct FrpSettings {
  std::string control_url;
  std::string control_ca_pem;  // empty: the built-in roots
  std::string identity_dir;    // absolute
  std::optional<std::string> legacy_dir;
};

// Asks a server to shut down and returns at once; callable from any thread, any number of
// times, also after the server has ended.
using StopSignal = std::function<void()>;

// The running in-memory web server, owned by the relay runtime's lifecycle thread.
class DeskServer {
 public:
  virtual ~DeskServer() = default;
  virtual StopSignal stop_signal() = 0;
  virtual bool running() const = 0;
  virtual bool connected() const = 0;
  virtual void stop() = 0;  // returns when the server's thread has ended
};

// The relayed connections, as the relay client queues them.
using MemoryStreamReceiver = kit::QueueReceiver<MemoryStream>;

// Starts an in-memory web server fed by the relayed streams, answering the ingress
// probe's `challenge` with `proof`.
class DeskFactory {
 public:
  virtual ~DeskFactory() = default;
  virtual kit::Result<std::unique_ptr<DeskServer>> start(MemoryStreamReceiver streams,
                                                         const kit::SecretString& challenge,
                                                         const kit::SecretString& proof) = 0;
};

// What one relay session reports under the status key "frp".
struct FrpSnapshot {
  std::optional<std::uint64_t> expires_at;  // unix seconds
  std::string device_id;
  std::optional<std::string> public_url;
  std::optional<std::string> error;
  std::string phase = "Starting";
  std::uint64_t renewals = 0;
  bool viewers_connected = false;
  bool teardown_complete = false;

  // Every key present; an absent value is null.
  kit::json::Json to_json() const {
    auto opt = [](const auto& v) { return v ? kit::json::Json(*v) : kit::json::Json(nullptr); };
    return {{"deviceId", device_id},
            {"error", opt(error)},
            {"expiresAt", opt(expires_at)},
            {"phase", phase},
            {"publicUrl", opt(public_url)},
            {"renewals", renewals},
            {"teardownComplete", teardown_complete},
            {"viewersConnected", viewers_connected}};
  }
};

}  // namespace lk
