// The HTTP replay tasks as the main loop starts them: a few of one visitor's at a time
// hold a response, and once a burst of them has drained the allocator's free memory goes
// back to the system.
//
// A task holds its whole response and its frames until the channel has taken them, and
// the local server answers far faster than the channel carries. Without a limit, a burst
// of requests for a large file sits in memory all at once (64 requests in flight for the
// 1.27 MB three.js module held some 200 MB). The others wait for their turn before they
// connect to the local server; the channel is the bottleneck, so it stays as busy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "back_pressure.hpp"
#include "kit/asio.hpp"
#include "kit/blocking_pool.hpp"
#include "kit/semaphore.hpp"
#include "local_http.hpp"

namespace larkspire_tunnel {

inline constexpr std::size_t kReplaysAtOnce = 8;  // of one visitor, holding a response

class ReplayTasks {
 public:
  ReplayTasks();

  // Starts one task on `ex`; it waits for a turn among the current visitor's.
  void start(kit::asio::any_io_executor ex, HttpRequest request, std::uint16_t port, BpSender sender);
  // A new visitor's tasks take turns of their own: tasks that an earlier one left
  // behind (a response that never ends) never hold them up.
  void new_visitor();

  // Gives the allocator's free memory back (on `pool`) when tasks have ended since the
  // last time, none is left and the channel holds little (`buffered` bytes): what they
  // and the channel freed stays in the arenas of the threads that freed it.
  void release_memory_when_idle(kit::BlockingPool& pool, std::size_t buffered);

 private:
  struct Counts {
    std::atomic<std::size_t> alive{0};
    std::atomic<std::uint64_t> ended{0};
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::shared_ptr<kit::AsyncSemaphore> turns_;
  std::uint64_t ended_at_release_ = 0;
};

}  // namespace larkspire_tunnel
