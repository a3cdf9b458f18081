#include "session_clock.hpp"

#include <atomic>

namespace lk::session_clock {
namespace {
std::atomic<duration::rep> offset{0};
}

time_point now() { return std::chrono::steady_clock::now() + duration(offset.load(std::memory_order_relaxed)); }

void advance(duration by) { offset.fetch_add(by.count(), std::memory_order_relaxed); }

}  // namespace lk::session_clock
