// Counting permits.
//
// AsyncSemaphore: waiters are served first come, first served; a wait can carry a
// time limit, and closing the semaphore refuses every waiter and later acquisition.
// CountedPermits: take-or-refuse permits without waiting, for admission limits and
// byte budgets. Both hand out RAII guards that give their permits back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "kit/wait_set.hpp"

namespace kit {

namespace detail {
struct SemaphoreCore : WaitSet {
  std::size_t free = 0;
  bool closed = false;
  void serve(Wakeups& w);  // mutex held: grants head waiters while permits suffice
  void after_leave(Wakeups& w) override { serve(w); }
  void give_back(std::size_t n);
};
}  // namespace detail

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : core_(std::move(o.core_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }
  std::size_t count() const { return n_; }
  void release();

 private:
  friend class AsyncSemaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> c, std::size_t n) : core_(std::move(c)), n_(n) {}
  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t n_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  std::size_t available() const;
  // Takes `n` permits only when they are free and nobody waits before us.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  // Waits in line for `n` permits. Nothing when closed or cancelled.
  awaitable<std::optional<SemaphorePermit>> acquire(std::size_t n = 1);
  // The same with a time limit: nothing once it has passed.
  awaitable<std::optional<SemaphorePermit>> acquire_for(std::chrono::steady_clock::duration limit, std::size_t n = 1);
  // Adds permits that no guard held (a slot made available later).
  void add_permits(std::size_t n);
  // Refuses every waiter and every later acquisition; permits still held return quietly.
  void close();
  bool closed() const;

 private:
  awaitable<std::optional<SemaphorePermit>> acquire_impl(std::size_t n,
                                                         std::optional<std::chrono::steady_clock::duration> limit);
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// Try-only permits over one atomic counter. Copies share the same counter.
class CountedPermits {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : free_(std::move(o.free_)), n_(std::exchange(o.n_, 0)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (free_ && n_) free_->fetch_add(n_, std::memory_order_acq_rel);
    }
    std::size_t count() const { return n_; }

   private:
    friend class CountedPermits;
    Guard(std::shared_ptr<std::atomic<std::size_t>> f, std::size_t n) : free_(std::move(f)), n_(n) {}
    std::shared_ptr<std::atomic<std::size_t>> free_;
    std::size_t n_;
  };

  explicit CountedPermits(std::size_t permits)
      : total_(permits), free_(std::make_shared<std::atomic<std::size_t>>(permits)) {}
  std::optional<Guard> try_take(std::size_t n = 1);
  std::size_t available() const { return free_->load(std::memory_order_relaxed); }
  std::size_t total() const { return total_; }

 private:
  std::size_t total_;
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

}  // namespace kit
