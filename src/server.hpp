// One running web server: its shared state, its thread "larkspire-http" with a run
// time of two workers, and its shutdown signal.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>

#include "app_state.hpp"
#include "frp_health.hpp"
#include "frp_runtime.hpp"
#include "host_config.hpp"
#include "kit/json.hpp"
#include "kit/result.hpp"

namespace lk {

class ServerHandle {
 public:
  // Local mode: the HTTP listener on the configured port and, when it can be set up,
  // HTTPS on 8443. Returns once the HTTP port is bound and the thread runs.
  static kit::Result<std::unique_ptr<ServerHandle>> start(const HostConfig& config, std::shared_ptr<Desktop> desktop);
  // Internet mode: no TCP listener and no HTTPS; every connection comes from `streams`.
  static kit::Result<std::unique_ptr<ServerHandle>> start_frp_memory(const HostConfig& config,
                                                                     std::shared_ptr<Desktop> desktop,
                                                                     MemoryStreamReceiver streams,
                                                                     std::shared_ptr<FrpHealthProbe> probe);

  ~ServerHandle();  // stops
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;

  // Fires the shutdown signal and waits for the server thread (once).
  void stop();
  // A further sending end of the shutdown signal: setting it shuts down without waiting.
  kit::WatchSender<bool> stop_signal() const { return shutdown_; }
  // The same as a call that may come from any thread at any time: it fires under the lock
  // the server thread takes to destroy its run time, so it never wakes a freed one.
  std::function<void()> stop_trigger() const {
    return [shutdown = shutdown_, signalling = signalling_]() mutable {
      std::lock_guard lk(*signalling);
      shutdown.set(true);
    };
  }
  // The server part of the status report.
  kit::json::Json status() const;
  const AppStatePtr& state() const { return state_; }
  std::uint16_t port() const { return port_; }

 private:
  struct Running;
  static kit::Result<std::unique_ptr<ServerHandle>> start_server(const HostConfig& config,
                                                                 std::shared_ptr<Desktop> desktop,
                                                                 std::optional<MemoryStreamReceiver> streams,
                                                                 std::shared_ptr<FrpHealthProbe> probe);
  ServerHandle(AppStatePtr state, kit::WatchSender<bool> shutdown, std::uint16_t port);
  AppStatePtr state_;
  kit::WatchSender<bool> shutdown_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> faulted_ = std::make_shared<std::atomic<bool>>(false);
  // Held while stop() signals from its own thread; the server thread takes it before it
  // destroys its run time, so the wake-ups of that signal never post into a freed one.
  std::shared_ptr<std::mutex> signalling_ = std::make_shared<std::mutex>();
  std::uint16_t port_;
  friend struct ServerStarter;
};

// Writes one line to standard error (the server's log lines).
void stderr_line(const std::string& line);

}  // namespace lk
