// The screen as a stream of samples, the way the capture consumes it: a content query
// (which displays can be captured now), then a stream per start that delivers samples
// with a status until it is stopped or dies. The X11 implementation grabs the monitor
// rectangle; the fake delivers scripted samples.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/result.hpp"
#include "desktop/platform/display_probe.hpp"
#include "desktop/platform/serial_queue.hpp"

namespace larkspire::desktop {

// i420: the video encoder's input (planar luma, U, V; BT.601 video range), converted
// once per changed frame so the encoder's timer can hand the same frame on repeatedly.
enum class PixelFormat { bgrx, nv12, i420 };

// One frame's pixels. `owner` keeps the memory alive as long as the buffer is held, so
// a buffer can be kept (the latest frame) and handed on (the encoder) without a copy.
struct PixelBuffer {
  PixelFormat format = PixelFormat::bgrx;
  int width = 0, height = 0;
  std::array<const std::uint8_t*, 3> planes{};  // nv12: luma, interleaved chroma; i420: Y, U, V
  std::array<int, 3> strides{};
  bool sharedMemory = false;  // backed by memory shared with the window system
  std::shared_ptr<const void> owner;
};

enum class SampleStatus { complete, idle, blank, suspended, started, stopped };

struct Sample {
  SampleStatus status = SampleStatus::idle;
  std::optional<PixelBuffer> image;  // present with a complete sample
  std::uint64_t captureWallMillis = 0;  // when the pixels were read (0: not known)
  double captureUptime = 0;             // the same moment on the monotonic clock
};

struct StreamConfig {
  DisplayId display = 0;
  int width = 0, height = 0;  // output size; the source scales
  int fps = 30;               // minimum frame interval 1/fps
  PixelFormat format = PixelFormat::bgrx;
  bool showsCursor = true;
  int queueDepth = 3;
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Called on the stream's queue.
  virtual void didOutputSample(const Sample& sample) = 0;
  // The stream ended by itself (display gone, window system lost), with a description.
  virtual void didStopWithError(const std::string& description) = 0;
};

class FrameStream {
 public:
  virtual ~FrameStream() = default;
  // Starts delivering; `done` gets an error description or nothing, on any thread.
  virtual void startCapture(std::function<void(std::optional<std::string> error)> done) = 0;
  // Stops delivering; idempotent. Called on the stream's queue, after which no sample
  // is delivered.
  virtual void stopCapture() = 0;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The displays that can be captured now, or the error's description; `done` runs on
  // any thread, possibly later.
  virtual void shareableDisplays(std::function<void(kit::Result<std::vector<DisplayId>>)> done) = 0;
  // A stream that delivers samples of `config` to `output` on `queue` (the capture's
  // serial queue, where its frames are also paced). The output is held weakly: a
  // capture that is gone receives nothing.
  virtual kit::Result<std::unique_ptr<FrameStream>> createStream(const StreamConfig& config,
                                                                 std::weak_ptr<StreamOutput> output,
                                                                 std::shared_ptr<SerialQueue> queue) = 0;
};

}  // namespace larkspire::desktop
