#include "kit/wait_set.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/error.hpp>

namespace kit::detail {

void Wakeups::post_all() {
  // Each handler takes its context's work guard along: once posted, nothing here touches
  // that context again (a woken task may be the one that ends it).
  for (auto& r : ready_) {
    {
      auto ex = r.work;  // a work guard of its own: gone before the context may go
      asio::post(ex, [h = std::move(r.handler), work = std::move(r.work), ec = r.ec]() mutable { std::move(h)(ec); });
    }
    if (r.registry) r.registry->end_post();
  }
  ready_.clear();
}

bool ParkedRegistry::add(const ParkedPtr& p, std::weak_ptr<WaitSet> owner) {
  std::lock_guard lk(mutex_);
  if (shut_down_) return false;
  parked_.emplace(p.get(), std::make_pair(std::weak_ptr<Parked>(p), std::move(owner)));
  p->registry = this;
  return true;
}

void ParkedRegistry::begin_post(Parked& p) {
  std::lock_guard lk(mutex_);
  parked_.erase(&p);
  p.registry = nullptr;
  ++posting_;
}

void ParkedRegistry::end_post() {
  std::lock_guard lk(mutex_);
  if (--posting_ == 0) posted_.notify_all();
}

void ParkedRegistry::shutdown() {
  decltype(parked_) all;
  {
    std::lock_guard lk(mutex_);
    shut_down_ = true;
    all.swap(parked_);
  }
  for (auto& [raw, refs] : all) {
    auto p = refs.first.lock();
    auto owner = refs.second.lock();
    if (!p || !owner) continue;
    std::optional<asio::any_completion_handler<void(error_code)>> dropped;
    asio::any_io_executor work;
    {
      std::lock_guard lk(owner->mutex);
      if (p->done) continue;
      p->done = true;
      p->registry = nullptr;
      auto it = std::find(owner->queue.begin(), owner->queue.end(), p);
      if (it != owner->queue.end()) owner->queue.erase(it);
      dropped.emplace(std::move(p->handler));
      work = std::move(p->work);
    }
    // Destroyed here, outside every primitive's lock: the coroutine's frame goes with it.
  }
  // Waiters decided before the shutdown whose posts are still on their way (a blocking
  // job that just finished, a permit released on another thread): the context's queue
  // still takes them, and destroys them with the rest.
  std::unique_lock lk(mutex_);
  posted_.wait(lk, [&] { return posting_ == 0; });
}

ParkedPtr WaitSet::park(Handler h, std::size_t amount, std::shared_ptr<WaitSet> owner) {
  auto slot = asio::get_associated_cancellation_slot(h.handler);
  // Built in place: Boost 1.81's any_completion_handler move assignment recurses
  // without end, so handlers are only ever move-constructed.
  auto p = std::make_shared<Parked>(std::move(h.handler),
                                    asio::prefer(h.executor, asio::execution::outstanding_work.tracked), amount);
  queue.push_back(p);
  auto& registry = asio::use_service<ParkedRegistry>(
      asio::query(h.executor, asio::execution::context_as<asio::execution_context&>));
  registry.add(p, owner);
  if (slot.is_connected()) {
    // The slot may fire after the waiter was served (it stays installed until the
    // coroutine's next operation); `done` makes that a no-op.
    slot.assign([owner = std::move(owner), weak = std::weak_ptr<Parked>(p)](asio::cancellation_type) {
      auto p = weak.lock();
      if (!p) return;
      Wakeups w;
      std::lock_guard lk(owner->mutex);
      if (owner->leave(p, asio::error::operation_aborted, w)) owner->after_leave(w);
    });
  }
  return p;
}

bool WaitSet::leave(const ParkedPtr& p, error_code ec, Wakeups& w) {
  if (p->done) return false;
  auto it = std::find(queue.begin(), queue.end(), p);
  if (it != queue.end()) queue.erase(it);
  w.add(p, ec);
  return true;
}

void WaitSet::finish_all(error_code ec, Wakeups& w) {
  while (!queue.empty()) {
    auto p = std::move(queue.front());
    queue.pop_front();
    w.add(std::move(p), ec);
  }
}

}  // namespace kit::detail
