#include "kit/semaphore.hpp"

#include <boost/asio/error.hpp>

namespace kit {

namespace detail {

void SemaphoreCore::serve(Wakeups& w) {
  while (!queue.empty() && queue.front()->amount <= free) {
    auto p = std::move(queue.front());
    queue.pop_front();
    free -= p->amount;
    w.add(std::move(p), {});
  }
}

void SemaphoreCore::give_back(std::size_t n) {
  Wakeups w;
  std::lock_guard lk(mutex);
  free += n;
  serve(w);
}

}  // namespace detail

void SemaphorePermit::release() {
  if (core_ && n_) core_->give_back(n_);
  core_.reset();
  n_ = 0;
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>()) {
  core_->free = permits;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lk(core_->mutex);
  return core_->free;
}

bool AsyncSemaphore::closed() const {
  std::lock_guard lk(core_->mutex);
  return core_->closed;
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(core_->mutex);
  if (core_->closed || !core_->queue.empty() || core_->free < n) return std::nullopt;
  core_->free -= n;
  return SemaphorePermit(core_, n);
}

void AsyncSemaphore::add_permits(std::size_t n) { core_->give_back(n); }

void AsyncSemaphore::close() {
  detail::Wakeups w;
  std::lock_guard lk(core_->mutex);
  core_->closed = true;
  core_->finish_all(asio::error::operation_aborted, w);
}

awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire(std::size_t n) {
  return acquire_impl(n, std::nullopt);
}

awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire_for(std::chrono::steady_clock::duration limit,
                                                                     std::size_t n) {
  return acquire_impl(n, limit);
}

awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire_impl(
    std::size_t n, std::optional<std::chrono::steady_clock::duration> limit) {
  auto core = core_;
  std::shared_ptr<asio::steady_timer> timer;
  if (limit) timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, *limit);
  error_code ec = co_await detail::park_and_wait([&](detail::Handler h) {
    detail::Wakeups w;
    std::lock_guard lk(core->mutex);
    auto p = core->park(std::move(h), n, core);
    if (core->closed) {
      core->leave(p, asio::error::operation_aborted, w);
      return;
    }
    core->serve(w);
    if (!p->done && timer) {
      // The time limit is decided under the same mutex as the grant: exactly one wins.
      timer->async_wait([core, weak = std::weak_ptr<detail::Parked>(p)](error_code tec) {
        if (tec) return;
        auto p = weak.lock();
        if (!p) return;
        detail::Wakeups w;
        std::lock_guard lk(core->mutex);
        if (core->leave(p, asio::error::timed_out, w)) core->after_leave(w);
      });
    }
  });
  if (timer) timer->cancel();
  if (ec) co_return std::nullopt;
  co_return SemaphorePermit(core, n);
}

std::optional<CountedPermits::Guard> CountedPermits::try_take(std::size_t n) {
  std::size_t cur = free_->load(std::memory_order_relaxed);
  do {
    if (cur < n) return std::nullopt;
  } while (!free_->compare_exchange_weak(cur, cur - n, std::memory_order_acq_rel, std::memory_order_relaxed));
  return Guard(free_, n);
}

}  // namespace kit
