// BoundedQueue<T>: a FIFO of at most `capacity` items between any number of senders and
// one receiver. Closing (by `close` or by the last sender going away) refuses further
// items but the receiver still gets what was queued; a receiver that went away is
// visible to the senders, whose pushes are refused from then on.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "kit/wait_set.hpp"

namespace kit {

enum class PushResult { queued, full, closed };

namespace detail {
template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t cap) : capacity(cap) {}
  std::mutex& mutex() { return pop_waiters->mutex; }
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;  // no further items
  bool receiver_gone = false;
  // The pop set's mutex guards the whole queue. Push waiters have a set of their own,
  // locked inside it (queue, then push set), so that their cancellation needs only theirs.
  std::shared_ptr<WaitSet> pop_waiters = std::make_shared<WaitSet>();
  std::shared_ptr<WaitSet> push_waiters = std::make_shared<WaitSet>();
  void wake_pushers(Wakeups& w, bool all) {
    std::lock_guard lk(push_waiters->mutex);
    if (all) {
      push_waiters->finish_all({}, w);
    } else if (!push_waiters->queue.empty()) {
      auto p = push_waiters->queue.front();
      push_waiters->leave(p, {}, w);
    }
  }
};
}  // namespace detail

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity);

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& o) : core_(o.core_) { attach(); }
  QueueSender(QueueSender&& o) noexcept = default;
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~QueueSender() { detach(); }

  // Puts `item` in without waiting. On refusal the item stays with the caller.
  PushResult try_push(T& item) {
    detail::Wakeups w;
    std::lock_guard lk(core_->mutex());
    if (core_->closed || core_->receiver_gone) return PushResult::closed;
    if (core_->items.size() >= core_->capacity) return PushResult::full;
    core_->items.push_back(std::move(item));
    core_->pop_waiters->finish_all({}, w);
    return PushResult::queued;
  }
  PushResult try_push(T&& item) { return try_push(item); }

  // Waits for room; false when the queue closed or the receiver went away first.
  awaitable<bool> async_push(T item) {
    for (;;) {
      PushResult r = try_push(item);
      if (r == PushResult::queued) co_return true;
      if (r == PushResult::closed) co_return false;
      error_code ec = co_await detail::park_and_wait([&](detail::Handler h) {
        detail::Wakeups w;
        std::lock_guard lk(core_->mutex());
        // Park in the push set; a pop, a close or the receiver leaving wakes it.
        std::lock_guard plk(core_->push_waiters->mutex);
        auto p = core_->push_waiters->park(std::move(h), 0, core_->push_waiters);
        if (core_->closed || core_->receiver_gone || core_->items.size() < core_->capacity)
          core_->push_waiters->leave(p, {}, w);
      });
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // No further items; the receiver still gets those queued.
  void close() {
    detail::Wakeups w;
    std::lock_guard lk(core_->mutex());
    close_locked(w);
  }
  bool receiver_gone() const {
    std::lock_guard lk(core_->mutex());
    return core_->receiver_gone;
  }
  bool is_closed() const {
    std::lock_guard lk(core_->mutex());
    return core_->closed || core_->receiver_gone;
  }
  std::size_t free_places() const {
    std::lock_guard lk(core_->mutex());
    return core_->capacity - std::min(core_->capacity, core_->items.size());
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue<T>(std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> c) : core_(std::move(c)) { attach(); }
  void attach() {
    std::lock_guard lk(core_->mutex());
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    detail::Wakeups w;
    std::lock_guard lk(core_->mutex());
    if (--core_->senders == 0) close_locked(w);
  }
  void close_locked(detail::Wakeups& w) {
    core_->closed = true;
    core_->pop_waiters->finish_all({}, w);
    core_->wake_pushers(w, true);
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& o) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      leave();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() { leave(); }

  std::optional<T> try_pop() {
    detail::Wakeups w;
    std::lock_guard lk(core_->mutex());
    return pop_locked(w);
  }

  // The next item; nothing once the queue is closed and empty. One caller at a time.
  awaitable<std::optional<T>> async_pop() {
    for (;;) {
      std::optional<T> got;
      bool ended = false;
      error_code ec = co_await detail::park_and_wait([&](detail::Handler h) {
        detail::Wakeups w;
        std::lock_guard lk(core_->mutex());
        auto& set = *core_->pop_waiters;
        auto p = set.park(std::move(h), 0, core_->pop_waiters);
        got = pop_locked(w);
        ended = !got && core_->closed;
        if (got || ended) set.leave(p, {}, w);
      });
      if (got) co_return got;
      if (ended) co_return std::nullopt;
      if (ec) throw boost::system::system_error(ec);
    }
  }

  std::size_t size() const {
    std::lock_guard lk(core_->mutex());
    return core_->items.size();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue<T>(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> c) : core_(std::move(c)) {}
  std::optional<T> pop_locked(detail::Wakeups& w) {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    core_->wake_pushers(w, false);
    return v;
  }
  void leave() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    detail::Wakeups w;
    std::lock_guard lk(core_->mutex());
    core_->receiver_gone = true;
    dropped.swap(core_->items);
    core_->wake_pushers(w, true);
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity);
  QueueSender<T> s(core);
  QueueReceiver<T> r(core);
  return {std::move(s), std::move(r)};
}

}  // namespace kit
