// A data channel for the sender tests: its buffered amount is whatever the test sets,
// and it keeps every message it was given.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "frames.hpp"
#include "tunnel_pc.hpp"

namespace lk::test {

namespace tunnel = larkspire_tunnel;

struct ChannelLog {
  std::mutex mutex;
  std::vector<tunnel::frames::Bytes> sent;
  std::vector<std::size_t> thresholds;
  std::atomic<std::size_t> amount{0};
  bool closed = false;
  std::vector<tunnel::frames::Bytes> taken() {
    std::lock_guard lk(mutex);
    return sent;
  }
};

class FakeChannel final : public tunnel::FrameChannel {
 public:
  explicit FakeChannel(std::shared_ptr<ChannelLog> log) : log_(std::move(log)) {}
  kit::Status send(tunnel::frames::ByteView m) override {
    std::lock_guard lk(log_->mutex);
    log_->sent.emplace_back(m.begin(), m.end());
    return kit::ok();
  }
  kit::Result<std::size_t> buffered_amount() const override { return log_->amount.load(); }
  kit::Status set_low_threshold(std::size_t bytes) override {
    std::lock_guard lk(log_->mutex);
    log_->thresholds.push_back(bytes);
    return kit::ok();
  }
  void close() override {
    std::lock_guard lk(log_->mutex);
    log_->closed = true;
  }

 private:
  std::shared_ptr<ChannelLog> log_;
};

inline std::shared_ptr<ChannelLog> fake_into(tunnel::DcSlot& slot) {
  auto log = std::make_shared<ChannelLog>();
  slot.store(std::make_unique<FakeChannel>(log));
  return log;
}

}  // namespace lk::test
