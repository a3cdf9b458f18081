// One running relay bridge: an frp client that keeps one TCP proxy registered on the relay
// server until the lease ends, with every work connection the server opens for a visitor
// admitted as a numbered stream that callers read and write with short bounded waits.
//
// Threading: every member may be called from any thread, concurrently. The frp client,
// its yamux sessions and the deadline watcher run on one background thread of the
// session; callers only block on their own call, for at most about 100 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bridge_config.hpp"
#include "frp_client.hpp"
#include "kit/result.hpp"
#include "tls_connector.hpp"

namespace quorvel::frp {

inline constexpr const char* kSessionClosed = "embedded FRP session closed";
inline constexpr const char* kUnknownStream = "unknown embedded FRP handle";
inline constexpr std::size_t kMaxStreams = 32;
inline constexpr std::size_t kMaxIoBytes = 65536;
inline constexpr std::chrono::milliseconds kMaxWait{100};

struct FrpStatus {
  std::string phase;   // registering, proxy-registered, failed or closed
  std::string reason;  // left out of the JSON when empty
  std::size_t streams = 0;
  // Compact JSON with the keys in the order the relay tunnel client expects.
  std::string to_json() const;
};

// How one read or write ended: a count, and what stopped it.
enum class IoEnd { none, timed_out, end_of_stream, session_closed, unknown_stream, bad_buffer, connection };
struct IoResult {
  std::size_t count = 0;
  IoEnd end = IoEnd::none;
};

struct SessionOptions {
  Resolver resolver = system_resolver();
  TlsConnectorOptions tls;
  FrpClientOptions client;
};

class Session {
 public:
  // Validates the configuration again against the clock, then connects in the background.
  static kit::Result<std::unique_ptr<Session>> start(BridgeConfig config, SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next admitted stream within `wait` (clamped to 1 ms .. 100 ms): its identifier, 0
  // when none came, or kSessionClosed once the session was stopped or its lease ran out.
  kit::Result<std::uint64_t> accept(std::chrono::milliseconds wait);
  // One read (or write) on a stream with a deadline 100 ms from now. A write may take
  // fewer bytes than offered.
  IoResult read(std::uint64_t stream, std::span<std::uint8_t> buffer);
  IoResult write(std::uint64_t stream, std::span<const std::uint8_t> bytes);
  // Removes the stream and ends both directions; unknown identifiers are ignored.
  void close_stream(std::uint64_t stream);
  // A later lease expiry (Unix seconds); refused when the lease already ran out, the
  // time is earlier than the current expiry or more than an hour ahead.
  kit::Status renew(std::int64_t expires_at);
  // Phase "closed" with reason "application-stop", every stream closed, the client
  // cancelled; repeated calls are harmless.
  void stop();
  // Whether the client has ended within `d`.
  bool wait(std::chrono::milliseconds d);
  FrpStatus status() const;

 private:
  struct State;
  struct Runner;
  Session() = default;
  std::unique_ptr<Runner> runner_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::frp
