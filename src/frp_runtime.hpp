// Internet mode's seams between the host web server and the relay tunnel client: the
// relay settings, the runtime that drives the relay, and the in-memory web server that
// the runtime starts through a factory.
#pragma once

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

// The running in-memory web server, owned by the relay runtime's lifecycle thread.
class DeskServer {
 public:
  virtual ~DeskServer() = default;
  virtual kit::WatchSender<bool> stop_signal() = 0;  // true: shut down, without waiting
  virtual bool running() const = 0;
  virtual bool connected() const = 0;
  virtual void stop() = 0;  // returns when the server's thread has ended
};

// The relayed connections, as the relay client queues them.
using MemoryStreamReceiver = kit::QueueReceiver<MemoryStream>;

// The ingress probe's two tokens: a request carrying `challenge` is answered `proof`.
struct FrpHealthProbe {
  kit::SecretString challenge;
  kit::SecretString proof;
};

// Starts an in-memory web server fed by the relayed streams, answering the ingress
// probe's `challenge` with `proof`.
class DeskFactory {
 public:
  virtual ~DeskFactory() = default;
  virtual kit::Result<std::unique_ptr<DeskServer>> start(std::shared_ptr<MemoryStreamReceiver> streams,
                                                         std::string challenge, std::string proof) = 0;
};

// Drives one relay session on its own thread.
class FrpRuntime {
 public:
  virtual ~FrpRuntime() = default;
  virtual kit::json::Json snapshot() const = 0;  // the FrpSnapshot object
  virtual void stop() = 0;                       // does not wait for the teardown
};

}  // namespace lk
