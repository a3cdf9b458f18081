// The screen capture of one display: a stream from the frame source per start, complete
// frames encoded to JPEG (or, in HEVC media, kept for the video encoder's timer), the
// latest result held in a snapshot that request threads read without waiting for capture
// work.
//
// A JPEG is encoded only when a viewer will take it: a frame that arrives once the stored
// JPEG has been taken (or when none is stored) is encoded at once, ready for the next
// request; a frame that arrives while the stored JPEG still waits for its request is kept
// unencoded, replacing any kept before it, and is encoded when a request asks for it. A
// request that finds a newer capture waiting or being encoded waits for that one encode
// and gets it. After a take, a capture is kept too while another capture is due before
// the viewer's next request (its requests' mean period tells when), so a viewer slower
// than the screen costs one encode per picture. So the screen's rate costs captures, and
// only the viewer's rate encodes.
//
// All capture work runs on one serial queue of its own. Each stop adds one to the
// generation, and every asynchronous step (the content query, the stream start)
// carries the generation of its start as a ticket: a step whose ticket is stale, or
// whose stream is no longer the current one, only logs. So only the latest start takes
// effect however quickly starts follow each other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/capture/capture.hpp"
#include "desktop/capture/jpeg_encoder.hpp"
#include "desktop/capture/video_encoder.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/platform/serial_queue.hpp"

namespace larkspire::desktop {

class ScreenCapture final : public Capture {
 public:
  struct Services {
    std::shared_ptr<FrameSource> frames;  // null: every start fails as a content query would
    std::shared_ptr<DisplayProbe> display;
    std::shared_ptr<Clock> clock;
    VideoEncoderFactory encoders;
  };
  // What an observer learns of each stored JPEG (bench and tests).
  struct StoredFrame {
    const Sample& sample;
    const SharedBytes& jpeg;
    double storedUptime;  // the capture's clock when the JPEG was stored
  };
  using JpegObserver = std::function<void(const StoredFrame&)>;

  explicit ScreenCapture(Services services);
  ~ScreenCapture() override;

  void startCapture(DisplayId display, CaptureMedia media, int maxWidth, int fps, double quality) override;
  void stopCapture() override;
  CaptureSnapshot snapshot() override;
  bool frameReady() override;
  SharedBytes takeJpeg() override;
  Bytes takePacket() override;

  // Runs on the capture queue after each stored JPEG.
  void setJpegObserver(JpegObserver observer);

 private:
  class Relay;
  struct RunningStream {
    std::uint64_t id = 0;
    std::unique_ptr<FrameStream> stream;
    std::shared_ptr<Relay> relay;  // the stream's weak output: gone once the stream is
  };

  // On the queue.
  void beginStart(DisplayId display, CaptureMedia media, int maxWidth, int fps, double quality);
  void startStream(std::int64_t ticket, const kit::Result<std::vector<DisplayId>>& content, DisplayId display,
                   int maxWidth, CaptureMedia media, int fps);
  void captureStarted(std::int64_t ticket, std::uint64_t streamId, const std::optional<std::string>& error,
                      CaptureMedia media);
  void stopStream(bool reset);
  void failCapture(CaptureMedia media, const std::string& description, std::optional<std::uint64_t> streamId);
  void handleSample(std::uint64_t streamId, const Sample& sample);
  void encodeJPEG(const PixelBuffer& frame, std::uint64_t captureMillis, const Sample& sample);
  void videoTimerFired(DisplayId display);
  void streamDidStop(std::uint64_t streamId, const std::string& description);
  void dropVideo();  // timer, latest frame and encoder

  // Snapshot updates; each holds `snapshotLock_` for its body only.
  void resetSnapshot(CaptureMedia media, std::optional<std::string> issue);
  void storeJPEG(SharedBytes bytes);
  void recordIssue(std::string text);
  void recordEncoderIssue(std::string text);
  void noteTake();  // under `snapshotLock_`

  Services services_;
  std::shared_ptr<SerialQueue> queue_;

  std::mutex snapshotLock_;
  SharedBytes jpeg_;
  std::optional<std::string> issue_;
  std::optional<std::string> encoderIssue_;
  bool active_ = false;
  CaptureMedia publicMedia_ = CaptureMedia::jpeg;
  std::shared_ptr<VideoEncoder> publicEncoder_;
  bool jpegTaken_ = false;       // the stored JPEG went to a frame request
  bool newerPending_ = false;  // a capture newer than the stored JPEG waits or is being encoded
  double lastTake_ = -1;       // the clock's uptime at the latest frame request
  double takePeriod_ = 0;      // mean time between frame requests (0: not known)

  // Touched on the queue only.
  std::int64_t generation_ = 0;
  std::int64_t firstSampleLogged_ = -1;
  std::optional<RunningStream> stream_;
  std::uint64_t lastStreamId_ = 0;
  std::shared_ptr<VideoEncoder> encoder_;
  SerialQueue::TimerId videoTimer_ = 0;
  std::optional<PixelBuffer> latestBuffer_;
  std::optional<Sample> waiting_;  // JPEG media: the newest capture not encoded yet
  double frameInterval_ = 0;       // seconds between captures of the running stream
  CaptureMedia captureMedia_ = CaptureMedia::jpeg;
  double quality_ = 0.62;
  JpegEncoder jpegEncoder_;
  JpegObserver observer_;
};

}  // namespace larkspire::desktop
