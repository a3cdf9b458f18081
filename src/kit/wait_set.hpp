// Parked waiters for the kit's asynchronous primitives.
//
// A waiter's outcome (granted, timed out, cancelled, closed) is decided exactly once,
// under the owning primitive's mutex; its handler is then posted to the waiter's own
// executor. That single decision point is what keeps a grant that races a time-out
// from losing what it granted.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/asio.hpp"

namespace kit::detail {

// A suspended coroutine: its completion handler and the executor it resumes on.
struct Handler {
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;
};

class ParkedRegistry;
class WaitSet;

struct Parked {
  Parked(asio::any_completion_handler<void(error_code)> h, asio::any_io_executor w, std::size_t n)
      : handler(std::move(h)), work(std::move(w)), amount(n) {}
  asio::any_completion_handler<void(error_code)> handler;
  // The waiter's executor with outstanding work: it keeps the waiter's execution
  // context running while it is parked, as Asio's own operations do.
  asio::any_io_executor work;
  std::size_t amount = 0;  // what the waiter asks for (permits); 0 where unused
  bool done = false;
  ParkedRegistry* registry = nullptr;  // the waiter's context's list, while parked
};
using ParkedPtr = std::shared_ptr<Parked>;

// The waiters parked on behalf of one execution context. A parked handler lives in its
// primitive, not in its context: when the context is destroyed first, the handler (and
// the coroutine it resumes) is destroyed with it, uninvoked, as the context does with
// its own pending operations, so nothing later posts into a context that is gone.
//
// A waiter whose outcome was decided on another thread is posted only after that thread
// released the primitive's mutex. Until it is posted it is counted here, and the
// context's shutdown waits for the count to fall to zero: the post then lands in the
// context's queue, which destroys it with the rest, never in freed memory.
class ParkedRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkedRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // False once the context has shut down.
  bool add(const ParkedPtr& p, std::weak_ptr<WaitSet> owner);
  // The waiter's outcome is decided (its primitive's mutex held): it leaves the list
  // and its post is awaited.
  void begin_post(Parked& p);
  void end_post();  // that post is done

 private:
  void shutdown() override;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::size_t posting_ = 0;
  bool shut_down_ = false;
  std::unordered_map<Parked*, std::pair<std::weak_ptr<Parked>, std::weak_ptr<WaitSet>>> parked_;
};

// Handlers whose outcome is decided, posted once the mutex is released.
class Wakeups {
 public:
  void add(ParkedPtr p, error_code ec) {
    p->done = true;
    ParkedRegistry* registry = p->registry;
    if (registry) registry->begin_post(*p);
    ready_.push_back({std::move(p->handler), std::move(p->work), ec, registry});
  }
  ~Wakeups() { post_all(); }
  void post_all();

 private:
  struct Ready {
    asio::any_completion_handler<void(error_code)> handler;
    asio::any_io_executor work;
    error_code ec;
    ParkedRegistry* registry;  // null: the context was not told of this waiter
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
