// The relay runtime: one relay session (lease, bridge session, in-memory web server) run
// by a detached lifecycle thread "quorvel-frp", reported through snapshots and ended by
// `stop`, which never waits for the teardown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "frp-client/src/control.hpp"
#include "frp_runtime.hpp"
#include "kit/blocking_pool.hpp"
#include "kit/result.hpp"
#include "kit/secret.hpp"

namespace frp_client {

// The relay session's own run time: two workers for the accepting and pumping tasks and
// a pool for the bridge calls that wait, so that no such call holds a worker.
class RelayRunTime {
 public:
  static kit::Result<std::unique_ptr<RelayRunTime>> build();
  ~RelayRunTime();  // shutdown(2 s) unless done
  boost::asio::io_context& io() { return io_; }
  const std::shared_ptr<kit::BlockingPool>& blocking() const { return blocking_; }
  // Stops the workers and waits at most `budget` for the blocking calls in flight; the
  // tasks still pending are destroyed with the run time.
  void shutdown(std::chrono::milliseconds budget);

 private:
  RelayRunTime();
  boost::asio::io_context io_{2};
  std::shared_ptr<kit::BlockingPool> blocking_;
  std::vector<std::thread> workers_;
  bool shut_ = false;
};

// One bridge session as the lifecycle drives it.
class RelaySession {
 public:
  virtual ~RelaySession() = default;
  virtual kit::Result<std::string> phase() = 0;  // the bridge status's "phase"
  virtual kit::Status renew(std::uint64_t expires_at) = 0;
  virtual void stop() = 0;
  // Starts accepting relayed connections as tasks of `run`; the queue of their far ends.
  virtual lk::MemoryStreamReceiver into_streams(RelayRunTime& run) = 0;
};

// What the lifecycle reaches outside the control service's lease calls: the bridge and the
// ingress probe. The program uses `embedded_relay()`.
struct RelayParts {
  std::function<kit::Result<std::unique_ptr<RelaySession>>(const kit::SecretString& config)> start_bridge;
  // Whether the public entry answers `challenge` with `proof` (its error text is dropped).
  std::function<bool(ControlClient&, const FrpLease&, const kit::SecretString& challenge,
                     const kit::SecretString& proof)>
      verify;
};

// The relay bridge linked into the program (the ten quorvel_frp_* functions) and the
// control client's ingress probe.
RelayParts embedded_relay();

class FrpRuntime {
 public:
  struct Shared;

  // "FRP 身份目录必须使用绝对路径" for a relative identity or legacy directory,
  // "无法启动 FRP 后台任务" when the thread cannot be made.
  static kit::Result<std::unique_ptr<FrpRuntime>> start(lk::FrpSettings settings,
                                                       std::shared_ptr<lk::DeskFactory> factory,
                                                       RelayParts parts = embedded_relay());
  ~FrpRuntime();  // stop()
  FrpRuntime(const FrpRuntime&) = delete;
  FrpRuntime& operator=(const FrpRuntime&) = delete;

  lk::FrpSnapshot snapshot() const;
  // Phase "Stopped" at once; tells the lifecycle thread and the server, does not wait.
  void stop();

 private:
  explicit FrpRuntime(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace frp_client
