// A pool of threads for work that blocks (desktop calls, file and DNS work), so that
// nothing blocking runs on an event loop. Threads are started on demand up to a limit
// and leave after a while idle.
//
// `co_await run_blocking(pool, fn)` runs fn on the pool and resumes the coroutine on its
// own executor with the result (or fn's exception). Cancelling the await completes it at
// once with operation_aborted; the job still runs to its end and its result is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "kit/wait_set.hpp"

namespace kit {

class BlockingPool {
 public:
  explicit BlockingPool(std::string thread_name, std::size_t max_threads = 64,
                        std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  ~BlockingPool();  // shutdown with a zero budget
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; false once the pool is shut down.
  bool submit(std::function<void()> job);
  // Refuses new jobs, lets the threads finish what is queued, waits at most `budget`
  // for them to leave, then detaches the stragglers (which keep the pool's state alive).
  // True when every thread left in time.
  bool shutdown(std::chrono::milliseconds budget);
  std::size_t threads() const;

 private:
  struct State;
  static void worker(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

namespace detail {
template <class R>
struct BlockingCall : WaitSet {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
  ParkedPtr parked;
};
}  // namespace detail

// Runs `fn` on `pool` and awaits its result. Throws fn's exception, or system_error
// (operation_aborted) when the await was cancelled or the pool refused the job.
template <class F>
auto run_blocking(BlockingPool& pool, F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  bool refused = false;
  error_code ec = co_await detail::park_and_wait([&](detail::Handler h) {
    {
      std::lock_guard lk(call->mutex);
      call->parked = call->park(std::move(h), 0, call);
    }
    bool ok = pool.submit([call, fn = std::move(fn)]() mutable {
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> v;
      std::exception_ptr e;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          v.emplace(true);
        } else {
          v.emplace(fn());
        }
      } catch (...) {
        e = std::current_exception();
      }
      detail::Wakeups w;
      std::lock_guard lk(call->mutex);
      if (call->parked->done) return;  // the awaiter gave up: the result is dropped
      call->value = std::move(v);
      call->error = e;
      call->leave(call->parked, {}, w);
    });
    if (!ok) {
      refused = true;
      detail::Wakeups w;
      std::lock_guard lk(call->mutex);
      call->leave(call->parked, asio::error::operation_aborted, w);
    }
  });
  if (ec || refused) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace kit
