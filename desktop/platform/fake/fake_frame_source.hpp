// A scriptable frame source for tests: content queries that answer at once from a
// thread of their own or wait until the test lets them go (so a start can be made stale
// on purpose), streams whose creation or start fails on request, and samples, blank
// screens and stops that the test delivers through the capture's queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/frame_source.hpp"
#include "desktop/platform/serial_queue.hpp"

namespace larkspire::desktop::fake {

class FakeFrameSource final : public FrameSource {
 public:
  FakeFrameSource();
  ~FakeFrameSource() override;

  void shareableDisplays(std::function<void(kit::Result<std::vector<DisplayId>>)> done) override;
  kit::Result<std::unique_ptr<FrameStream>> createStream(const StreamConfig& config,
                                                         std::weak_ptr<StreamOutput> output,
                                                         std::shared_ptr<SerialQueue> queue) override;

  // What content queries answer (by default display 1).
  void setContent(kit::Result<std::vector<DisplayId>> content);
  // Held queries wait for releaseQueries, which answers them in order on its caller's thread.
  void holdQueries(bool hold);
  std::size_t heldQueries();
  void releaseQueries();
  // The next createStream fails with this description.
  void failNextCreate(std::string description);
  // The next stream's start completes with this error.
  void failNextStart(std::string description);

  // The configurations of every stream created, oldest first.
  std::vector<StreamConfig> configs();
  // Streams whose capture is running (started and not stopped).
  int runningStreams();

  // Through the newest stream, on the capture's queue; then waits until the queue ran it.
  void emit(Sample sample);
  void stopWithError(std::string description);
  // Waits until the newest stream's queue has run what is posted so far.
  void flush();

  // A complete BGRX sample of one colour.
  static Sample solid(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                      std::uint64_t captureMillis);
  static Sample status(SampleStatus s);

  struct StreamState;

 private:
  std::shared_ptr<StreamState> newest();

  std::mutex m_;
  kit::Result<std::vector<DisplayId>> content_{std::vector<DisplayId>{1}};
  bool hold_ = false;
  std::deque<std::function<void()>> held_;
  std::optional<std::string> failCreate_, failStart_;
  std::vector<StreamConfig> configs_;
  std::vector<std::shared_ptr<StreamState>> streams_;
  std::shared_ptr<SerialQueue> answers_;
};

}  // namespace larkspire::desktop::fake
