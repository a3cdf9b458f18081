#include "app/core_start_gate.hpp"

namespace quorvel {

bool CoreStartGate::begin() {
  std::lock_guard lk(m_);
  if (cancelled_) return false;
  running_ = true;
  return true;
}

bool CoreStartGate::cancelled() {
  std::lock_guard lk(m_);
  return cancelled_;
}

void CoreStartGate::finish() {
  {
    std::lock_guard lk(m_);
    running_ = false;
  }
  cv_.notify_all();
}

bool CoreStartGate::cancelAndWait(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  cancelled_ = true;
  return cv_.wait_for(lk, limit, [this] { return !running_; });
}

}  // namespace quorvel
