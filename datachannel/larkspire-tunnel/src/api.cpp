// The tunnel's thread: its run time, the root task that races the main loop against the
// stop signal, and the order of the clean-up after it.
#include "api.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "allocator_policy.hpp"
#include "kit/asio.hpp"
#include "kit/blocking_pool.hpp"
#include "kit/log.hpp"
#include "log_targets.hpp"
#include "main_loop.hpp"
#include "webrtc/library.hpp"

namespace larkspire_tunnel {

namespace asio = kit::asio;
using kit::json::Json;

namespace detail {

// The stop channel: an eventfd, so that `stop` from the caller's thread touches nothing
// of the tunnel's run time.
struct StopSignal {
  StopSignal() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~StopSignal() { ::close(fd); }
  void fire() {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  int fd;
};

}  // namespace detail

namespace {


kit::awaitable<void> wait_stop(std::shared_ptr<detail::StopSignal> stop) {
  int fd = ::dup(stop->fd);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
  asio::posix::stream_descriptor bell(co_await asio::this_coro::executor, fd);
  co_await bell.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

// An internal fault of the loop ends the loop like any other end: the root reports it.
kit::awaitable<void> guarded_main_loop(const TunnelConfig& config, std::shared_ptr<kit::BlockingPool> pool) {
  try {
    co_await tunnel_main_loop(config, std::move(pool));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled by the stop
    LK_LOG_ERROR(log_target::api, "隧道主循环故障: {}", e.what());
  } catch (const std::exception& e) {
    LK_LOG_ERROR(log_target::api, "隧道主循环故障: {}", e.what());
  }
}

kit::awaitable<void> tunnel_root(std::shared_ptr<detail::StopSignal> stop, const TunnelConfig& config,
                                 std::shared_ptr<kit::BlockingPool> pool) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first cancels the other; the loop's frame, and with it the peer
  // connection, the data channel and the channels, is gone when this returns.
  auto first = co_await (guarded_main_loop(config, std::move(pool)) || wait_stop(std::move(stop)));
  if (first.index() == 0) LK_LOG_WARN(log_target::api, "隧道主循环意外退出");
  else LK_LOG_INFO(log_target::api, "隧道停止");
}

void run_tunnel_thread(std::shared_ptr<detail::StopSignal> stop, TunnelConfig config) {
  // Held for the run time's whole life, so that libdatachannel's clean-up (process-wide:
  // another tunnel may still run) comes after the run time, by whoever goes last.
  larkspire::webrtc::LibraryUse library;
  auto pool = std::make_shared<kit::BlockingPool>("lk-tunnel-work");
  {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::optional<asio::io_context> io;
    try {
      io.emplace(static_cast<int>(n));
    } catch (const std::exception&) {
      std::fputs("[larkspire-tunnel] tunnel runtime\n", stderr);
      return;
    }
    asio::co_spawn(asio::make_strand(*io), tunnel_root(stop, config, pool),
                   [&](std::exception_ptr) { io->stop(); });
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < n; ++i)
      workers.emplace_back([&] {
        pthread_setname_np(pthread_self(), "lk-tunnel-io");
        io->run();
      });
    io->run();
    for (auto& w : workers) w.join();
    // Destroying the run time drops every task it still holds (signaling, replays, pumps)
    // with whatever data channel they share.
  }
  pool->shutdown(std::chrono::seconds(5));
}

}  // namespace

Json to_json(const TunnelStatus& s) {
  Json j;
  j["relay_connected"] = s.relay_connected;
  j["authenticated"] = s.authenticated;
  j["visitor_connected"] = s.visitor_connected;
  j["device_id"] = s.device_id;
  j["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  j["candidate_pair"] = s.candidate_pair ? Json(*s.candidate_pair) : Json(nullptr);
  j["buffered_amount"] = s.buffered_amount;
  j["out_bytes_5s"] = s.out_bytes_5s;
  return j;
}

TunnelHandle::TunnelHandle(std::shared_ptr<detail::StopSignal> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}
TunnelHandle::TunnelHandle(TunnelHandle&&) noexcept = default;
TunnelHandle& TunnelHandle::operator=(TunnelHandle&& o) noexcept {
  if (this != &o) {
    stop();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}
TunnelHandle::~TunnelHandle() { stop(); }

void TunnelHandle::stop() {
  if (stop_) stop_->fire();  // a thread that already ended never reads it
  if (thread_.joinable()) thread_.join();
  stop_.reset();
}

TunnelHandle start(TunnelConfig config) {
  // OpenSSL sets up its default back end on first use; "wss://" relays need nothing more.
  settle_allocator();  // before the tunnel's threads make arenas of their own
  auto stop = std::make_shared<detail::StopSignal>();
  std::thread thread;
  try {
    thread = std::thread([stop, config = std::move(config)]() mutable {
      // "larkspire-tunnel" is one byte over what Linux keeps of a thread name.
      pthread_setname_np(pthread_self(), "larkspire-tunne");
      run_tunnel_thread(std::move(stop), std::move(config));
    });
  } catch (const std::exception&) {
    std::fputs("[larkspire-tunnel] spawn tunnel thread\n", stderr);
    std::abort();
  }
  return TunnelHandle(std::move(stop), std::move(thread));
}

}  // namespace larkspire_tunnel
