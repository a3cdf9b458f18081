// The encoder's surroundings for its tests: a capture queue the test drains itself, and
// an HEVC backend whose frames the test completes by hand.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop/platform/hevc_backend.hpp"
#include "desktop/video/hevc_encoder.hpp"
#include "mp4_fixtures.hpp"

namespace videotest {

using namespace larkspire::desktop;

// Tasks posted from any thread, run when the test says.
class ManualQueue {
 public:
  QueuePost post() {
    return [this](std::function<void()> task) {
      std::lock_guard lk(m_);
      tasks_.push_back(std::move(task));
    };
  }
  int drain() {
    int n = 0;
    for (;;) {
      std::function<void()> t;
      {
        std::lock_guard lk(m_);
        if (tasks_.empty()) return n;
        t = std::move(tasks_.front());
        tasks_.pop_front();
      }
      t();
      ++n;
    }
  }

 private:
  std::mutex m_;
  std::deque<std::function<void()>> tasks_;
};

struct Submitted {
  std::int64_t index;
  bool forceKeyFrame;
  std::function<void(EncodeResult)> done;
};

class FakeHevcSession final : public HevcSession {
 public:
  explicit FakeHevcSession(std::shared_ptr<std::vector<Submitted>> log) : log_(std::move(log)) {}
  int encode(const PixelBuffer&, std::int64_t index, bool force, std::function<void(EncodeResult)> done) override {
    if (refuse != 0) return refuse;
    log_->push_back({index, force, std::move(done)});
    return 0;
  }
  bool hardwareConfirmed(int& status) const override {
    status = 0;
    return false;
  }
  void invalidate() override { *invalidated = true; }
  int refuse = 0;
  std::shared_ptr<bool> invalidated = std::make_shared<bool>(false);

 private:
  std::shared_ptr<std::vector<Submitted>> log_;
};

class FakeHevcBackend final : public HevcBackend {
 public:
  kit::Result<std::unique_ptr<HevcSession>> createSession(const HevcConfig& c) override {
    config = c;
    if (failWith) return kit::fail(*failWith);
    auto s = std::make_unique<FakeHevcSession>(submitted);
    session = s.get();
    return std::unique_ptr<HevcSession>(std::move(s));
  }
  std::string describe(larkspire::app_settings::Language) const override { return "fake"; }

  std::shared_ptr<std::vector<Submitted>> submitted = std::make_shared<std::vector<Submitted>>();
  FakeHevcSession* session = nullptr;
  HevcConfig config;
  std::optional<std::string> failWith;
};

// One slice NAL unit with its length prefix, `bytes` long in all.
inline std::vector<std::uint8_t> sliceOf(std::size_t bytes, bool key) {
  std::vector<std::uint8_t> b(bytes, 0x42);
  const std::size_t n = bytes - 4;
  b[0] = std::uint8_t(n >> 24), b[1] = std::uint8_t(n >> 16), b[2] = std::uint8_t(n >> 8), b[3] = std::uint8_t(n);
  b[4] = std::uint8_t((key ? 19 : 1) << 1);
  b[5] = 1;
  return b;
}

inline EncodeResult encoded(std::size_t bytes, bool key, std::vector<std::uint8_t> hvcC = mp4test::hvcC()) {
  EncodeResult r;
  r.frame = EncodedFrame{sliceOf(bytes, key), std::move(hvcC), key};
  return r;
}

}  // namespace videotest
