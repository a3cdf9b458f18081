// The stage and last error of the latest connection attempt to the relay server, shared
// by every connector of one session. A late result of an older attempt is dropped.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace quorvel::frp {

class ConnectionDiagnostics {
 public:
  // A new attempt; its stage is "tcp-connecting".
  std::uint64_t begin_attempt() {
    std::lock_guard lk(m_);
    ++attempt_;
    stage_ = "tcp-connecting";
    return attempt_;
  }
  void stage(std::uint64_t attempt, const std::string& s) {
    std::lock_guard lk(m_);
    if (attempt != attempt_) return;
    stage_ = s;
    if (s == "tunnel-connected") last_error_.clear();
  }
  void error(std::uint64_t attempt, const std::string& e) {
    std::lock_guard lk(m_);
    if (attempt != attempt_) return;
    stage_ = e;
    last_error_ = e;
  }
  // The last error if there is one, else the stage ("" before the first attempt).
  std::string reason() const {
    std::lock_guard lk(m_);
    return last_error_.empty() ? stage_ : last_error_;
  }
  std::string stage() const {
    std::lock_guard lk(m_);
    return stage_;
  }

 private:
  mutable std::mutex m_;
  std::uint64_t attempt_ = 0;
  std::string stage_;
  std::string last_error_;
};

}  // namespace quorvel::frp
