// The thread that owns the updater (the application's main thread) as the updater sees
// it: a place to post work from other threads, and the timers of its schedule. The Qt
// application passes `QtUpdaterLoop`; tests pass a loop with a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quorvel::updater {

class UpdaterTimer {
 public:
  virtual ~UpdaterTimer() = default;
  // No tick runs after this returns (called on the owner's thread).
  virtual void invalidate() = 0;
};

class UpdaterLoop {
 public:
  virtual ~UpdaterLoop() = default;
  // Runs `fn` soon on the owner's thread; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Owner's thread only: `fn` once, `delay` from now.
  virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Owner's thread only: `fn` every `interval`, the first tick one interval from now.
  virtual std::unique_ptr<UpdaterTimer> startRepeating(std::chrono::milliseconds interval,
                                                       std::function<void()> fn) = 0;
};

}  // namespace quorvel::updater
