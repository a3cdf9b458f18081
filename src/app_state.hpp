// The shared state of one running web server: every handler and session task holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/blocking_pool.hpp"
#include "kit/guarded.hpp"
#include "kit/secret.hpp"
#include "kit/semaphore.hpp"
#include "kit/watch.hpp"
#include "peer_quota.hpp"

namespace lk {

namespace asio = boost::asio;

class Desktop;
class AuthState;
class FrpHealthProbe;

struct AppState {
  AppState(kit::WatchSender<bool> shutdown_signal, kit::WatchSender<std::uint64_t> takeover_signal)
      : shutdown(std::move(shutdown_signal)), takeover(std::move(takeover_signal)) {}
  ~AppState();

  std::string host_instance_id;  // 64 lowercase hex digits, new at each start
  kit::SecretString debug_token;  // 64 lowercase hex digits, new at each start
  std::shared_ptr<FrpHealthProbe> probe;  // in-memory (internet) mode only
  std::chrono::nanoseconds frame_interval{};
  std::shared_ptr<Desktop> desktop;
  // Desktop calls and other blocking work of this server, never on an io thread.
  std::shared_ptr<kit::BlockingPool> blocking;

  kit::AsyncSemaphore viewer_slot{1};     // the one viewer WebSocket, or a debug stream
  kit::AsyncSemaphore clipboard_slot{1};  // one clipboard transfer at a time
  PeerQuota request_permits{64, 16};     // requests between admission and their answer's head
  PeerQuota connection_slots{512, 64};   // open TCP connections, well below the descriptor limit
  std::atomic<std::uint64_t> connection_counter{0};

  kit::WatchSender<bool> shutdown;             // true: shut down
  kit::WatchSender<std::uint64_t> takeover;    // changes when a newer viewer replaces the current one
  std::shared_ptr<AuthState> auth;
  kit::Guarded<std::optional<std::string>> clipboard_owner;

  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;  // 8443 with HTTPS, else 0
  bool lan = false;
  bool no_auth = false;  // development mode without authentication
  std::atomic<bool> connected{false};
  std::atomic<bool> running{true};
  std::atomic<bool> debug_connected{false};

  bool in_memory() const { return probe != nullptr; }
  // The server runs, the session is live and it is the clipboard's owner (false when the
  // owner's lock is unusable). Never waits: while a transfer holds the owner's lock for
  // its desktop call the answer is nothing, for the caller to treat as busy.
  std::optional<bool> clipboard_allowed(std::string_view token);
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace lk
