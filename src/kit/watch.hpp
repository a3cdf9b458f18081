// Watch<T>: one current value with change notification. Senders set it from any thread;
// receivers wait for a change on their own executors. When every sender is gone the
// receivers see it ("sender gone") after the last value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "kit/wait_set.hpp"

namespace kit {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchCore : WaitSet {
  explicit WatchCore(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 1;
  std::size_t senders = 0;
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : core_(o.core_) { add_sender(); }
  WatchSender(WatchSender&& o) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~WatchSender() { drop(); }

  // Replaces the value and wakes every waiting receiver.
  void set(T v) {
    detail::Wakeups w;
    std::lock_guard lk(core_->mutex);
    core_->value = std::move(v);
    ++core_->version;
    core_->finish_all({}, w);
  }
  // Changes the value in place; wakes receivers only when `f` returns true.
  bool modify(const std::function<bool(T&)>& f) {
    detail::Wakeups w;
    std::lock_guard lk(core_->mutex);
    if (!f(core_->value)) return false;
    ++core_->version;
    core_->finish_all({}, w);
    return true;
  }
  T get() const {
    std::lock_guard lk(core_->mutex);
    return core_->value;
  }
  WatchReceiver<T> subscribe() const;

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> c) : core_(std::move(c)) { add_sender(); }
  void add_sender() {
    std::lock_guard lk(core_->mutex);
    ++core_->senders;
  }
  void drop() {
    if (!core_) return;
    detail::Wakeups w;
    std::lock_guard lk(core_->mutex);
    if (--core_->senders == 0) core_->finish_all({}, w);
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
class WatchReceiver {
 public:
  // The current value, marking it seen.
  T borrow_and_mark() {
    std::lock_guard lk(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }
  T get() const {
    std::lock_guard lk(core_->mutex);
    return core_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(core_->mutex);
    return core_->version != seen_;
  }
  bool sender_gone() const {
    std::lock_guard lk(core_->mutex);
    return core_->senders == 0;
  }

  // Waits until the value changes after the last one seen and marks it seen.
  // False when every sender is gone and no unseen value is left.
  awaitable<bool> changed() {
    for (;;) {
      bool ready = false, gone = false;
      error_code ec = co_await detail::park_and_wait([&](detail::Handler h) {
        detail::Wakeups w;
        std::lock_guard lk(core_->mutex);
        if (core_->version != seen_) {
          seen_ = core_->version;
          ready = true;
        } else if (core_->senders == 0) {
          gone = true;
        }
        auto p = core_->park(std::move(h), 0, core_);
        if (ready || gone) core_->leave(p, {}, w);
      });
      if (ready) co_return true;
      if (gone) co_return false;
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // Waits until `pred` holds for the current value; returns that value, or nothing when
  // every sender went away first. A template, not std::function: g++ 12 mishandles a
  // temporary with a destructor made inside a co_await expression.
  template <class Pred>
  awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lk(core_->mutex);
        seen_ = core_->version;
        if (pred(core_->value)) co_return core_->value;
        if (core_->senders == 0) co_return std::nullopt;
      }
      if (!co_await changed()) {
        std::lock_guard lk(core_->mutex);
        if (pred(core_->value)) co_return core_->value;
        co_return std::nullopt;
      }
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::uint64_t seen) : core_(std::move(c)), seen_(seen) {}
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lk(core_->mutex);
  return WatchReceiver<T>(core_, core_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  WatchSender<T> s(core);
  WatchReceiver<T> r(core, core->version);
  return {std::move(s), std::move(r)};
}

}  // namespace kit
