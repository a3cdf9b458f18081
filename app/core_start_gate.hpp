// One start of the core on the background queue, as termination sees it: a start that
// has not begun is called off, one under way is waited for (bounded), and a start that
// succeeds after termination asked stops its own server, so none outlives the application.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel {

class CoreStartGate {
 public:
  // Background, before lk_start: false when termination already called the start off.
  bool begin();
  // Background, after lk_start: true when termination asked meanwhile.
  bool cancelled();
  void finish();
  // Main thread, at termination: no start begins after this; waits up to `limit` for
  // one under way. True when none is still running.
  bool cancelAndWait(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool running_ = false;
  bool cancelled_ = false;
};

}  // namespace quorvel
