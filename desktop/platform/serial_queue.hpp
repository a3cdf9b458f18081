// A serial work queue on a thread of its own: tasks run one at a time in the order they
// were posted, `sync` waits for its task (and runs it inline when already on the queue,
// so work on the queue can call code that syncs), and repeating timers tick on the same
// thread between tasks. Posted tasks come before due timer ticks, so a caller waiting
// in `sync` never waits behind a train of ticks.
//
// Posting to a queue that was shut down does nothing, which makes a late completion
// from another thread harmless: whatever it would have run needed the queue's owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace larkspire::desktop {

class SerialQueue {
 public:
  using TimerId = std::uint64_t;

  // `name` names the thread (the first 15 bytes, as Linux keeps them).
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  // Runs `task` on the queue and returns when it has run; an exception it throws comes
  // back here. On a queue that was shut down the task does not run.
  void sync(const std::function<void()>& task);
  bool isCurrent() const;

  // A timer whose first tick is due after `firstDelay` seconds and then every
  // `interval` seconds. A tick that is late is not made up for: the next one is due an
  // interval after the one that ran (or at once, when that is already past).
  TimerId startTimer(double firstDelay, double interval, std::function<void()> tick);
  // No tick starts after this returns; called on the queue, none is running either.
  void cancelTimer(TimerId id);

  // Stops the thread after the task that is running; pending tasks and timers are
  // dropped. Safe from any thread, the queue's own included, and more than once.
  void shutdown();

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::duration interval;
    std::shared_ptr<std::function<void()>> tick;
  };
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::map<TimerId, Timer> timers;
    TimerId nextTimer = 1;
    bool stopping = false;
    std::thread::id worker;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::mutex joinLock_;
};

}  // namespace larkspire::desktop
