// CallbackQueue<T>: events from the WebRTC library's own threads to one receiver on the
// tunnel's run time. A sender only takes a mutex and writes to an eventfd: nothing of Asio
// is touched from the library's threads, so a callback can never race the run time's
// objects or post into an execution context that is being destroyed. Unbounded: the
// library's threads must never wait on us.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "kit/asio.hpp"

namespace larkspire::webrtc {

template <class T>
class CallbackQueue {
 public:
  explicit CallbackQueue(kit::asio::any_io_executor ex) : doorbell_(ex, open_eventfd()) {}
  CallbackQueue(const CallbackQueue&) = delete;
  CallbackQueue& operator=(const CallbackQueue&) = delete;
  ~CallbackQueue() { close(); }

  // From any thread. False (and the item dropped on the caller's side) once closed.
  bool push(T& item) {
    bool ring;
    {
      std::lock_guard lk(mutex_);
      if (closed_) return false;
      ring = items_.empty();
      items_.push_back(std::move(item));
    }
    if (ring) ring_doorbell();
    return true;
  }
  bool push(T&& item) { return push(item); }

  std::optional<T> try_pop() {
    std::lock_guard lk(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  // The next item; nothing once closed and drained. One caller at a time, on the run
  // time. Cancelling the wait loses no item: items are taken only after waking.
  kit::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lk(mutex_);
        if (!items_.empty()) {
          std::optional<T> v(std::move(items_.front()));
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await doorbell_.async_wait(kit::asio::posix::stream_descriptor::wait_read,
                                    kit::asio::use_awaitable);
      std::uint64_t count;
      // Clears the doorbell; a ring after this read finds the items on the next turn.
      (void)!::read(doorbell_.native_handle(), &count, sizeof count);
    }
  }

  // Refuses further items and wakes the receiver; what is queued stays to be taken.
  void close() {
    {
      std::lock_guard lk(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    ring_doorbell();
  }

  // Drops every queued item (outside the lock: an item's destructor may call the library).
  void clear() {
    std::deque<T> dropped;
    std::lock_guard lk(mutex_);
    dropped.swap(items_);
  }

  std::size_t size() const {
    std::lock_guard lk(mutex_);
    return items_.size();
  }

 private:
  static int open_eventfd() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
  }
  void ring_doorbell() {
    std::uint64_t one = 1;
    (void)!::write(doorbell_.native_handle(), &one, sizeof one);
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  kit::asio::posix::stream_descriptor doorbell_;
};

}  // namespace larkspire::webrtc
