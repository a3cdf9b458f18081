// The HEVC encoder of one stream: frames from the capture's timer go to the backend's
// session (at most three in flight; more are counted and skipped), each encoded frame
// comes back onto the capture queue and becomes one `VideoPacket` in a bounded queue
// that request threads take from. A stale or overfull queue is dropped whole and the
// stream restarts at the next key frame (a resync); an encoder that stops producing
// output after input resumed is reported as stalled after 5 seconds.
//
// submitFrame, pauseInput, resync and closeEncoder run on the capture queue, and so does
// the handling of every output; takePacket, encoderHealth, encoderStatistics and
// mediaEpoch may be called from any thread and touch only what `lock_` guards.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/capture/video_encoder.hpp"
#include "desktop/platform/clock.hpp"
#include "desktop/platform/hevc_backend.hpp"
#include "kit/result.hpp"

namespace larkspire::desktop {

// Runs a task on the capture's serial queue, later.
using QueuePost = std::function<void(std::function<void()>)>;

class HEVCEncoder final : public VideoEncoder, public std::enable_shared_from_this<HEVCEncoder> {
 public:
  static constexpr std::int64_t kBitrate = 3'500'000;
  static constexpr std::size_t kQueueBytes = 8'388'608;
  static constexpr std::size_t kFrameBytes = 8'323'072;
  static constexpr std::size_t kHeaderRoom = 2048;
  static constexpr double kStallSeconds = 5.0;

  // On the capture queue; the failure text of the session's creation.
  static kit::Result<std::shared_ptr<HEVCEncoder>> create(int width, int height, int fps, QueuePost queue,
                                                          HevcBackend& backend, std::shared_ptr<Clock> clock);
  ~HEVCEncoder() override;

  // Capture queue.
  void submitFrame(const PixelBuffer& frame) override;
  // The input paused: outputs of earlier frames are ignored, the stall timer waits for
  // the next frame, and the queue restarts at a key frame.
  void pauseInput() override;
  void resync();
  void closeEncoder() override;  // idempotent
  int inFlight() const { return inFlight_; }

  // Any thread.
  Bytes takePacket() override;  // empty when none
  EncoderHealth encoderHealth() override;
  std::map<std::string, double> encoderStatistics() override;
  std::optional<std::uint64_t> mediaEpoch() override;
  bool hardwareAccelerated() const { return hardwareAccelerated_; }

 private:
  HEVCEncoder(int width, int height, int fps, QueuePost queue, std::shared_ptr<Clock> clock);
  void encoderOutput(std::uint64_t epoch, double submitMs, EncodeResult result);
  void handleEncodedFrame(EncodedFrame frame);
  void recordFailure(std::string text);
  std::size_t queueCapacity() const { return fps_ < 4 ? 4 : std::size_t(fps_); }

  const int width_, height_, fps_;
  const QueuePost queue_;
  const std::shared_ptr<Clock> clock_;
  bool hardwareAccelerated_ = false;

  // Capture queue only.
  std::unique_ptr<HevcSession> session_;
  int inFlight_ = 0;
  std::int64_t inputIndex_ = 0;
  std::uint64_t outputEpoch_ = 0;
  std::uint32_t sequence_ = 1;
  std::uint64_t decodeTime_ = 0;
  std::vector<std::uint8_t> configuration_;
  std::vector<std::uint8_t> initialization_;
  std::string codec_;
  bool waitingForKeyframe_ = true;
  bool submittedKeyframe_ = false;

  std::mutex lock_;
  std::deque<std::vector<std::uint8_t>> packets_;
  std::size_t queuedBytes_ = 0;
  std::optional<std::string> failure_;
  bool ready_ = false;
  bool closed_ = false;
  bool awaitingInput_ = true;
  double lastOutput_ = 0;
  std::optional<std::uint64_t> mediaEpoch_;
  double lastEncodeMs_ = 0;
  double lastQueueMs_ = 0;
  double outputFrames_ = 0;
  double resyncs_ = 0;
  double queueOverflows_ = 0;
  double skippedInputs_ = 0;
  bool inputSharedMemory_ = false;
  bool inputNV12_ = false;
  double encodedBytes_ = 0;
  double maxPacketBytes_ = 0;
  std::deque<double> queuedAt_;
  std::optional<double> lastTakeAt_;
  double maxTakeGapMs_ = 0;
  double maxQueuedPackets_ = 0;
};

// The capture's encoders in HEVC media: an HEVCEncoder over `backend` per stream start,
// its outputs handled on the capture's queue.
VideoEncoderFactory hevcVideoEncoders(std::shared_ptr<HevcBackend> backend, std::shared_ptr<Clock> clock);

}  // namespace larkspire::desktop
