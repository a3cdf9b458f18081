// Parked waiters for the kit's asynchronous primitives.
//
// A waiter's outcome (granted, timed out, cancelled, closed) is decided exactly once,
// under the owning primitive's mutex; its handler is then posted to the waiter's own
// executor. That single decision point is what keeps a grant that races a time-out
// from losing what it granted.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kit/asio.hpp"

namespace kit::detail {

// A suspended coroutine: its completion handler and the executor it resumes on.
struct Handler {
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;
};

struct Parked {
  asio::any_completion_handler<void(error_code)> handler;
  // The waiter's executor with outstanding work: it keeps the waiter's execution
  // context running while it is parked, as Asio's own operations do.
  asio::any_io_executor work;
  std::size_t amount = 0;  // what the waiter asks for (permits); 0 where unused
  bool done = false;
};
using ParkedPtr = std::shared_ptr<Parked>;

// Handlers whose outcome is decided, posted once the mutex is released.
class Wakeups {
 public:
  void add(ParkedPtr p, error_code ec) {
    p->done = true;
    ready_.push_back({std::move(p->handler), std::move(p->work), ec});
  }
  ~Wakeups() { post_all(); }
  void post_all();

 private:
  struct Ready {
    asio::any_completion_handler<void(error_code)> handler;
    asio::any_io_executor work;
    error_code ec;
  };
  std::vector<Ready> ready_;
};

// A FIFO of parked waiters sharing the primitive's mutex.
class WaitSet {
 public:
  mutable std::mutex mutex;
  std::deque<ParkedPtr> queue;

  // Called with `mutex` held after a waiter left the queue by cancellation or time-out,
  // so the primitive can serve the waiters behind it.
  virtual void after_leave(Wakeups&) {}
  virtual ~WaitSet() = default;

  // Parks `h` at the back (mutex held) and wires its cancellation slot. `owner` keeps
  // the WaitSet alive for a late cancellation.
  ParkedPtr park(Handler h, std::size_t amount, std::shared_ptr<WaitSet> owner);
  // Takes the waiter out (mutex held) if it is still parked; true when it was.
  bool leave(const ParkedPtr& p, error_code ec, Wakeups& w);
  // Decides every parked waiter with `ec` (mutex held).
  void finish_all(error_code ec, Wakeups& w);
};

// Starts an asynchronous wait from a coroutine and returns its error code.
template <class Init>
awaitable<error_code> park_and_wait(Init&& init) {
  auto ex = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) { init(Handler{std::move(handler), ex}); }, token);
  co_return ec;
}

}  // namespace kit::detail
