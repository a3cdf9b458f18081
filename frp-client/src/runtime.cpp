#include "frp-client/src/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>

#include "frp-client/src/identity.hpp"
#include "frp-client/src/signed_request.hpp"
#include "kit/guarded.hpp"
#include "kit/log.hpp"

namespace frp_client {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Held by a lifecycle thread from provisioning to the end of its teardown, so that at most
// one lease, bridge session and in-memory server exist in the process at a time. Never
// destroyed: a detached lifecycle thread may still hold it while the process exits.
kit::Guarded<char>& lifecycle_lock() {
  static auto* lock = new kit::Guarded<char>();
  return *lock;
}

}  // namespace

// What the runtime's creator and its lifecycle thread share.
struct FrpRuntime::Shared {
  // The runtime state: every update skips it once the phase is "Stopped" or the lock is
  // unusable (an update that threw may have left it half-changed); snapshots still read it.
  mutable std::mutex state_mutex;
  bool state_poisoned = false;
  lk::FrpSnapshot state;

  // The stop channel: one message, or its sender gone, is a stop request.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop_requested = false;

  // The running server's stop signal.
  std::mutex server_stop_mutex;
  lk::StopSignal server_stop;

  bool stopped_by_caller = false;  // under stop_mutex

  // Waits up to `wait` for a stop request.
  bool stop_within(std::chrono::milliseconds wait) {
    std::unique_lock lk(stop_mutex);
    return stop_cv.wait_for(lk, wait, [&] { return stop_requested; });
  }

  template <class F>
  void update(F&& f) {
    std::lock_guard lk(state_mutex);
    if (state_poisoned || state.phase == "Stopped") return;
    try {
      f(state);
    } catch (...) {
      state_poisoned = true;
    }
  }
  void set_phase(const char* phase) {
    update([&](lk::FrpSnapshot& s) { s.phase = phase; });
  }
  void set_failed(const std::string& message) {
    LK_LOG_WARN("frp", "{}", message);
    update([&](lk::FrpSnapshot& s) {
      s.phase = "Failed";
      s.error = message;
      s.public_url.reset();
      s.viewers_connected = false;
    });
  }
  void set_registering(const lk::DeskServer& server) {
    update([&](lk::FrpSnapshot& s) {
      s.phase = "Registering";
      s.public_url.reset();
      s.viewers_connected = server.connected();
    });
  }
  void set_registered(bool probe_passed, const FrpLease& lease, const lk::DeskServer& server) {
    update([&](lk::FrpSnapshot& s) {
      s.phase = probe_passed ? "Ready" : "Checking";
      if (probe_passed) s.public_url = lease.discovery_url();
      else s.public_url.reset();
      s.viewers_connected = server.connected();
    });
  }
  void set_renewed(const FrpLease& lease) {
    update([&](lk::FrpSnapshot& s) {
      s.expires_at = static_cast<std::uint64_t>(lease.expires_at());
      ++s.renewals;
    });
  }
  void set_teardown_complete() {
    std::lock_guard lk(state_mutex);
    state.teardown_complete = true;  // the one write that "Stopped" does not end
  }
};

// ---- the run time ----

RelayRunTime::RelayRunTime() : blocking_(std::make_shared<kit::BlockingPool>("frp-block")) {}

kit::Result<std::unique_ptr<RelayRunTime>> RelayRunTime::build() {
  std::unique_ptr<RelayRunTime> run(new RelayRunTime());
  try {
    for (int i = 0; i < 2; ++i) {
      run->workers_.emplace_back([io = &run->io_] {
        pthread_setname_np(pthread_self(), "frp-work");
        auto guard = boost::asio::make_work_guard(*io);
        io->run();
      });
    }
  } catch (const std::system_error&) {
    run->shutdown(0ms);
    return kit::fail("无法创建 FRP 运行时");
  }
  return run;
}

void RelayRunTime::shutdown(std::chrono::milliseconds budget) {
  if (shut_) return;
  shut_ = true;
  // The workers leave at once (every waiting bridge call is on the pool, never on them);
  // the pool gets the budget for the calls in flight, each bounded by the bridge's own wait.
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_->shutdown(budget);
}

RelayRunTime::~RelayRunTime() { shutdown(2s); }

// ---- the lifecycle ----

namespace {

struct Lifecycle {
  lk::FrpSettings settings;
  std::shared_ptr<lk::DeskFactory> factory;
  RelayParts parts;
  std::shared_ptr<FrpRuntime::Shared> shared;

  void run();
  void session(kit::Guarded<char>::Guard held);
  void provision_and_run();
  void supervise(ControlClient& client, FrpLease& lease, RelaySession& bridge, lk::DeskServer& server,
                 const kit::SecretString& challenge, const kit::SecretString& proof);
};

void Lifecycle::run() {
  pthread_setname_np(pthread_self(), "quorvel-frp");
  for (;;) {
    auto attempt = lifecycle_lock().try_lock();
    if (!attempt.busy) {
      if (!attempt.guard) {
        shared->set_failed("FRP 生命周期锁不可用");
        break;
      }
      try {
        session(std::move(*attempt.guard));  // the lock goes with the session's end
      } catch (const std::exception& e) {
        // Leaving the session by an exception marks the lifecycle lock unusable: what it
        // guards (a lease, a bridge session) may not have been torn down in order.
        shared->set_failed(std::string("FRP 后台任务异常终止：") + e.what());
      } catch (...) {
        shared->set_failed("FRP 后台任务异常终止");
      }
      break;
    }
    if (shared->stop_within(100ms)) break;  // an earlier session still tears down
  }
  shared->set_teardown_complete();
}

void Lifecycle::session(kit::Guarded<char>::Guard held) {
  (void)held;
  shared->set_phase("Provisioning");
  provision_and_run();
  // The client (with the identity and its lock) went with provision_and_run; the factory
  // goes before the lifecycle lock, so the next session never meets this one's password
  // or desktop.
  factory.reset();
}

void Lifecycle::provision_and_run() {
  std::optional<std::filesystem::path> legacy;
  if (settings.legacy_dir) legacy = *settings.legacy_dir;
  auto identity = DeviceIdentity::load_or_create(settings.identity_dir, legacy);
  if (!identity) return shared->set_failed(identity.error());
  auto made = ControlClient::create(settings.control_url, settings.control_ca_pem, std::move(identity.value()));
  if (!made) return shared->set_failed(made.error());
  ControlClient& client = made.value();

  // The lease; refusals for want of room and network failures are retried without limit,
  // each with the same request id, so the service can answer a repeat with the same lease.
  std::optional<FrpLease> lease;
  for (;;) {
    if (shared->stop_within(1ms)) return;
    auto got = client.acquire();
    if (got) {
      lease = std::move(got.value());
      break;
    }
    const auto& e = got.error();
    if (e.code != "SLOT_UNAVAILABLE" && e.code != "CAPACITY" && e.code != "NETWORK")
      return shared->set_failed(e.message);
    shared->update([&](lk::FrpSnapshot& s) {
      s.phase = "Provisioning";
      s.error = e.message;
    });
    if (shared->stop_within(1s)) return;
  }
  shared->update([&](lk::FrpSnapshot& s) {
    s.device_id = lease->device_id();
    s.expires_at = static_cast<std::uint64_t>(lease->expires_at());
    s.error.reset();
    s.phase = "Starting";
  });
  auto release = [&] { (void)client.release(*lease); };
  auto fail_released = [&](const std::string& message) {
    shared->set_failed(message);
    release();
  };

  if (shared->stop_within(1ms)) return release();
  auto config = lease->bridge_config();
  if (!config) return fail_released(config.error());
  auto started = parts.start_bridge(config.value());
  config.value().clear();  // it holds the relay token
  if (!started) return fail_released(started.error());
  std::unique_ptr<RelaySession> bridge = std::move(started.value());

  auto built = RelayRunTime::build();
  if (!built) {
    bridge->stop();
    return fail_released(built.error());
  }
  std::unique_ptr<RelayRunTime> run = std::move(built.value());

  auto challenge = random_token();
  if (!challenge) {
    bridge->stop();
    return fail_released(challenge.error());
  }
  auto proof = random_token();
  if (!proof) {
    bridge->stop();
    return fail_released(proof.error());
  }

  auto streams = bridge->into_streams(*run);
  auto server_made = factory->start(std::move(streams), challenge.value(), proof.value());
  if (!server_made) {
    bridge->stop();
    return fail_released(server_made.error());
  }
  std::unique_ptr<lk::DeskServer> server = std::move(server_made.value());

  {
    // A stop that came before the signal was stored has found no signal to fire: fire it.
    std::lock_guard slot(shared->server_stop_mutex);
    shared->server_stop = server->stop_signal();
    bool stopped;
    {
      std::lock_guard lk(shared->state_mutex);
      stopped = shared->state_poisoned || shared->state.phase == "Stopped";
    }
    if (stopped) shared->server_stop();
  }

  supervise(client, *lease, *bridge, *server, challenge.value(), proof.value());

  // Teardown: the bridge first, so no new stream reaches the server while it stops.
  bridge->stop();
  server->stop();
  {
    std::lock_guard slot(shared->server_stop_mutex);
    shared->server_stop = nullptr;
  }
  bridge.reset();
  run->shutdown(2s);
  run.reset();
  release();
  server.reset();
}

void Lifecycle::supervise(ControlClient& client, FrpLease& lease, RelaySession& bridge, lk::DeskServer& server,
                          const kit::SecretString& challenge, const kit::SecretString& proof) {
  auto last_probe = Clock::now() - 3s;  // the first probe is due at once
  auto next_renew_try = Clock::now();
  bool probe_passed = false;
  bool ever_passed = false;
  const auto started = Clock::now();
  for (;;) {
    if (shared->stop_within(100ms)) return;
    if (!server.running()) return shared->set_failed("FRP 服务停止或租约已过期");
    const std::uint64_t now = unix_now();
    if (lease.expires_at() <= 0 || now >= static_cast<std::uint64_t>(lease.expires_at()))
      return shared->set_failed("FRP 服务停止或租约已过期");

    // Renewal is due by the lease's wall-clock time, and tried at most once a second by the
    // monotonic clock, so a clock step cannot turn it into a burst of requests.
    if (now >= lease.renew_after() && Clock::now() >= next_renew_try) {
      next_renew_try = Clock::now() + 1s;
      auto renewal = client.renew(lease);
      if (renewal) {
        if (!bridge.renew(renewal->expires_at) || !lease.apply_renewal(renewal.value()))
          return shared->set_failed("FRP 续期无效，已停止旧会话");
        shared->set_renewed(lease);
      }
    }

    auto phase = bridge.phase();
    if (!phase) return shared->set_failed(phase.error());
    if (*phase == "proxy-registered") {
      if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_probe).count() > 1) {
        probe_passed = parts.verify(client, lease, challenge, proof);
        last_probe = Clock::now();
        ever_passed = ever_passed || probe_passed;
      }
      shared->set_registered(probe_passed, lease, server);
    } else if (*phase == "failed" || *phase == "closed") {
      return shared->set_failed("FRP 连接被拒绝、已关闭或租约已失效");
    } else {
      probe_passed = false;
      shared->set_registering(server);
    }
    if (!ever_passed && Clock::now() - started > 30s)
      return shared->set_failed("FRP 代理注册或 HTTPS 入口验证超时");
  }
}

}  // namespace

// ---- the runtime ----

kit::Result<std::unique_ptr<FrpRuntime>> FrpRuntime::start(lk::FrpSettings settings,
                                                          std::shared_ptr<lk::DeskFactory> factory,
                                                          RelayParts parts) {
  namespace fs = std::filesystem;
  if (!fs::path(settings.identity_dir).is_absolute() ||
      (settings.legacy_dir && !fs::path(*settings.legacy_dir).is_absolute()))
    return kit::fail("FRP 身份目录必须使用绝对路径");
  auto shared = std::make_shared<Shared>();
  auto life = std::make_shared<Lifecycle>(
      Lifecycle{std::move(settings), std::move(factory), std::move(parts), shared});
  try {
    std::thread([life] { life->run(); }).detach();
  } catch (const std::system_error&) {
    return kit::fail("无法启动 FRP 后台任务");
  }
  return std::unique_ptr<FrpRuntime>(new FrpRuntime(std::move(shared)));
}

lk::FrpSnapshot FrpRuntime::snapshot() const {
  std::lock_guard lk(shared_->state_mutex);
  return shared_->state;
}

void FrpRuntime::stop() {
  {
    std::lock_guard lk(shared_->stop_mutex);
    if (shared_->stopped_by_caller) return;
    shared_->stopped_by_caller = true;
  }
  {
    std::lock_guard lk(shared_->state_mutex);
    if (!shared_->state_poisoned) {
      shared_->state.phase = "Stopped";
      shared_->state.error.reset();
      shared_->state.public_url.reset();
      shared_->state.viewers_connected = false;
    }
  }
  {
    std::lock_guard slot(shared_->server_stop_mutex);
    if (shared_->server_stop) shared_->server_stop();
  }
  {
    std::lock_guard lk(shared_->stop_mutex);
    shared_->stop_requested = true;
  }
  shared_->stop_cv.notify_all();
}

FrpRuntime::~FrpRuntime() { stop(); }

}  // namespace frp_client
