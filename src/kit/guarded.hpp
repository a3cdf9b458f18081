// Guarded<T>: a value behind a mutex. A guard destroyed while an exception unwinds
// marks the lock unusable: the value may be half-changed, so every later `lock`
// reports it instead of handing the value out.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kit {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lk_(std::move(o.lk_)), unwinding_(o.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* o, std::unique_lock<std::mutex> lk) : owner_(o), lk_(std::move(lk)), unwinding_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lk_;
    int unwinding_;
  };

  template <class... A>
  explicit Guarded(A&&... a) : value_(std::forward<A>(a)...) {}

  // The locked value, or nothing when the lock is unusable.
  std::optional<Guard> lock() {
    std::unique_lock lk(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(this, std::move(lk));
  }
  // The same without waiting. `busy`: another thread holds the lock; otherwise `guard`
  // is the locked value, or nothing when the lock is unusable.
  struct Attempt {
    bool busy = false;
    std::optional<Guard> guard;
  };
  Attempt try_lock() {
    std::unique_lock lk(mutex_, std::try_to_lock);
    if (!lk.owns_lock()) return {true, std::nullopt};
    if (poisoned_) return {};
    return {false, Guard(this, std::move(lk))};
  }
  bool usable() {
    std::lock_guard lk(mutex_);
    return !poisoned_;
  }
  // For tests of the unusable paths.
  void poison_for_test() {
    std::lock_guard lk(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace kit
