// Time for the engine: a monotonic uptime for durations and a wall clock for capture
// times. Injectable so tests can step time without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace larkspire::desktop {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since an arbitrary fixed point; never goes backwards.
  virtual double uptimeSeconds() const = 0;
  // Milliseconds since 1970-01-01 UTC, truncated.
  virtual std::uint64_t wallMillis() const = 0;
};

class SystemClock final : public Clock {
 public:
  double uptimeSeconds() const override;
  std::uint64_t wallMillis() const override;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  double uptimeSeconds() const override { return uptime_.load(); }
  std::uint64_t wallMillis() const override { return wall_.load(); }
  void setUptime(double s) { uptime_.store(s); }
  void setWall(std::uint64_t ms) { wall_.store(ms); }
  void advance(double seconds) {
    uptime_.store(uptime_.load() + seconds);
    wall_.store(wall_.load() + static_cast<std::uint64_t>(seconds * 1000));
  }

 private:
  std::atomic<double> uptime_{1000.0};
  std::atomic<std::uint64_t> wall_{1'700'000'000'000ULL};
};

std::shared_ptr<Clock> systemClock();

}  // namespace larkspire::desktop
