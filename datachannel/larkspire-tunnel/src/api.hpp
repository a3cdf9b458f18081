// Starting and stopping the peer-to-peer tunnel, and the report it gives of itself.
// The tunnel runs on a thread of its own ("larkspire-tunne": Linux keeps thread names to
// 15 bytes) with its own run time; the caller holds a TunnelHandle and gets reports
// through the status sink. Nothing the tunnel meets is passed back as an error: it is
// logged and shown as "last_error".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "keystore.hpp"
#include "kit/json.hpp"
#include "kit/secret.hpp"

namespace larkspire_tunnel {

struct TunnelStatus {
  // The signaling connection is up (the WebSocket to the relay is open).
  bool relay_connected = false;
  bool authenticated = false;
  bool visitor_connected = false;
  std::string device_id;
  std::optional<std::string> last_error;
  std::optional<std::string> candidate_pair;  // "local -> remote", as the library writes them
  std::uint64_t buffered_amount = 0;          // measured only for the periodic report
  std::uint64_t out_bytes_5s = 0;
};

// The JSON object of a report (keys in byte order, as nlohmann writes them).
kit::json::Json to_json(const TunnelStatus& s);

// Called on the tunnel's run time, one call at a time; must be safe from any thread.
using TunnelStatusSink = std::shared_ptr<std::function<void(TunnelStatus)>>;

struct TunnelConfig {
  std::string relay_url;  // "ws://" or "wss://"
  std::string device_name;
  std::optional<kit::SecretString> access_password;
  std::shared_ptr<KeyStore> key_store;  // null: the file store in its default directory
  TunnelStatusSink status_sink;         // null: no reports are built
  std::uint16_t local_port = 0;         // the host web server on 127.0.0.1
};

namespace detail {
struct StopSignal;
}

// The running tunnel. `stop` (or dropping the handle) ends it and returns once its thread
// has finished cleaning up.
class TunnelHandle {
 public:
  TunnelHandle(TunnelHandle&&) noexcept;
  TunnelHandle& operator=(TunnelHandle&&) noexcept;
  ~TunnelHandle();
  void stop();

 private:
  friend TunnelHandle start(TunnelConfig config);
  TunnelHandle(std::shared_ptr<detail::StopSignal> stop, std::thread thread);
  std::shared_ptr<detail::StopSignal> stop_;
  std::thread thread_;
};

// Returns once the tunnel's thread runs. A thread that cannot be made ends the process:
// the callers are C functions through which no fault may pass.
TunnelHandle start(TunnelConfig config);

}  // namespace larkspire_tunnel
