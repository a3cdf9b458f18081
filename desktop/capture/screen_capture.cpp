#include "desktop/capture/screen_capture.hpp"

#include <algorithm>
#include <utility>

#include "desktop/capture/size_rule.hpp"
#include "desktop/platform/log.hpp"
#include "desktop/texts.hpp"
#include "desktop/video/hevc_encoder.hpp"

namespace larkspire::desktop {

// The stream's output. A stream holds it weakly; the capture drops it with the stream,
// so a stream that was replaced delivers nothing, and a stream's own id tells the
// capture whether what arrives still concerns the current stream.
class ScreenCapture::Relay final : public StreamOutput {
 public:
  Relay(ScreenCapture* owner, std::uint64_t id, std::weak_ptr<SerialQueue> queue)
      : owner_(owner), id_(id), queue_(std::move(queue)) {}

  // The stream delivers on the capture queue, where the capture is alive.
  void didOutputSample(const Sample& sample) override { owner_->handleSample(id_, sample); }

  void didStopWithError(const std::string& description) override {
    if (auto q = queue_.lock()) {
      ScreenCapture* owner = owner_;
      std::uint64_t id = id_;
      q->async([owner, id, description] { owner->streamDidStop(id, description); });
    }
  }

 private:
  ScreenCapture* owner_;
  std::uint64_t id_;
  std::weak_ptr<SerialQueue> queue_;
};

ScreenCapture::ScreenCapture(Services services)
    : services_(std::move(services)), queue_(std::make_shared<SerialQueue>("lk-capture")) {
  if (!services_.clock) services_.clock = systemClock();
  if (!services_.encoders) services_.encoders = unavailableVideoEncoders();
}

ScreenCapture::~ScreenCapture() {
  queue_->sync([this] { stopStream(true); });
  // Tasks that completions post from now on are dropped: they would need this object.
  queue_->shutdown();
}

void ScreenCapture::setJpegObserver(JpegObserver observer) {
  queue_->sync([&] { observer_ = std::move(observer); });
}

void ScreenCapture::startCapture(DisplayId display, CaptureMedia media, int maxWidth, int fps, double quality) {
  queue_->sync([&] { beginStart(display, media, maxWidth, fps, quality); });
}

void ScreenCapture::stopCapture() {
  queue_->sync([this] { stopStream(true); });
}

// ---- snapshot updates

// What a snapshot update lets go of (the image, the encoder) is released after the lock:
// a reader may hold the image too, and an encoder's teardown takes the encoder's lock,
// which is never taken under the snapshot lock.
// Each of them empties the stored JPEG, and with it goes the capture that waited to
// replace it (these run on the queue, which owns `waiting_`).
void ScreenCapture::resetSnapshot(CaptureMedia media, std::optional<std::string> issue) {
  SharedBytes oldImage;
  std::shared_ptr<VideoEncoder> oldEncoder;
  std::optional<Sample> oldWaiting = std::exchange(waiting_, std::nullopt);
  std::lock_guard lk(snapshotLock_);
  std::swap(jpeg_, oldImage);
  issue_ = std::move(issue);
  active_ = false;
  publicMedia_ = media;
  std::swap(publicEncoder_, oldEncoder);
  encoderIssue_.reset();
  jpegTaken_ = newerPending_ = false;
  lastTake_ = -1;
  takePeriod_ = 0;
}

void ScreenCapture::storeJPEG(SharedBytes bytes) {
  std::lock_guard lk(snapshotLock_);
  std::swap(jpeg_, bytes);
  issue_.reset();
  active_ = true;
  jpegTaken_ = false;
  newerPending_ = false;
}

void ScreenCapture::recordIssue(std::string text) {
  SharedBytes old;
  std::optional<Sample> oldWaiting = std::exchange(waiting_, std::nullopt);
  std::lock_guard lk(snapshotLock_);
  std::swap(jpeg_, old);
  issue_ = std::move(text);
  active_ = false;
  newerPending_ = false;
}

void ScreenCapture::recordEncoderIssue(std::string text) {
  SharedBytes old;
  std::optional<Sample> oldWaiting = std::exchange(waiting_, std::nullopt);
  std::lock_guard lk(snapshotLock_);
  std::swap(jpeg_, old);
  issue_ = text;
  encoderIssue_ = std::move(text);
  active_ = false;
  newerPending_ = false;
}

// ---- start and stop, on the queue

void ScreenCapture::stopStream(bool reset) {
  ++generation_;
  std::optional<RunningStream> taken = std::move(stream_);
  stream_.reset();
  dropVideo();
  if (reset) resetSnapshot(CaptureMedia::jpeg, std::nullopt);
  if (taken) taken->stream->stopCapture();
}

void ScreenCapture::dropVideo() {
  if (videoTimer_) queue_->cancelTimer(videoTimer_);
  videoTimer_ = 0;
  latestBuffer_.reset();
  if (encoder_) encoder_->closeEncoder();
  encoder_.reset();
}

void ScreenCapture::beginStart(DisplayId display, CaptureMedia media, int maxWidth, int fps, double quality) {
  stopStream(false);
  resetSnapshot(media, std::nullopt);
  const std::int64_t ticket = generation_;
  quality_ = quality;
  captureMedia_ = media;
  if (!services_.display || !services_.display->captureAllowed()) {
    recordIssue(say(Text::displayNotCapturable));
    return;
  }
  // The content query answers on another thread; its answer comes back through the
  // queue, by which time further starts may have made its ticket stale.
  std::weak_ptr<SerialQueue> weakQueue = queue_;
  auto answer = [weakQueue, this, ticket, display, maxWidth, media, fps](kit::Result<std::vector<DisplayId>> content) {
    if (auto q = weakQueue.lock())
      q->async([this, ticket, content = std::move(content), display, maxWidth, media, fps] {
        startStream(ticket, content, display, maxWidth, media, fps);
      });
  };
  if (services_.frames) {
    services_.frames->shareableDisplays(std::move(answer));
  } else {
    answer(kit::fail(say(Text::captureUnavailable)));
  }
}

void ScreenCapture::startStream(std::int64_t ticket, const kit::Result<std::vector<DisplayId>>& content,
                                DisplayId display, int maxWidth, CaptureMedia media, int fps) {
  if (ticket != generation_) {
    lkLog("[LK] capture start dropped: ticket=" + std::to_string(ticket) + " gen=" + std::to_string(generation_));
    return;
  }
  if (!content.ok()) {
    recordIssue(content.error());
    return;
  }
  const auto& displays = content.value();
  if (std::find(displays.begin(), displays.end(), display) == displays.end()) {
    recordIssue(say(Text::displayDisconnected));
    return;
  }
  const Rect bounds = services_.display->bounds(display);
  const auto size = captureSize(bounds, services_.display->pixelWidth(display), maxWidth);
  if (!size) {
    recordIssue(say(Text::displayInvalidSize));
    return;
  }
  fps = std::max(fps, 1);
  frameInterval_ = 1.0 / fps;

  if (media == CaptureMedia::hevcFmp4) {
    auto created = services_.encoders(size->width, size->height, fps, queue_);
    if (!created) {
      recordEncoderIssue(created.error());
      return;
    }
    encoder_ = created.value();
    {
      std::lock_guard lk(snapshotLock_);
      publicEncoder_ = encoder_;
    }
    // The timer, not the screen, sets the encoder's frame rate; it ends with the stream
    // (every path that drops the stream cancels it), so it may use this object.
    videoTimer_ = queue_->startTimer(0, 1.0 / fps, [this, display] { videoTimerFired(display); });
  }

  StreamConfig config;
  config.display = display;
  config.width = size->width;
  config.height = size->height;
  config.fps = fps;
  config.format = media == CaptureMedia::hevcFmp4 ? PixelFormat::i420 : PixelFormat::bgrx;
  config.showsCursor = true;
  config.queueDepth = 3;

  const std::uint64_t id = ++lastStreamId_;
  auto relay = std::make_shared<Relay>(this, id, queue_);
  auto stream = services_.frames->createStream(config, relay, queue_);
  lkLog(std::string("[LK] capture starting: media=") + captureMediaText(media) + " " + std::to_string(size->width) +
        "x" + std::to_string(size->height) + " ticket=" + std::to_string(ticket));
  if (!stream) {
    failCapture(media, stream.error(), std::nullopt);
    return;
  }
  stream_ = RunningStream{id, std::move(stream.value()), std::move(relay)};
  std::weak_ptr<SerialQueue> weakQueue = queue_;
  stream_->stream->startCapture([weakQueue, this, ticket, id, media](std::optional<std::string> error) {
    if (auto q = weakQueue.lock())
      q->async([this, ticket, id, error = std::move(error), media] { captureStarted(ticket, id, error, media); });
  });
}

void ScreenCapture::captureStarted(std::int64_t ticket, std::uint64_t streamId, const std::optional<std::string>& error,
                                   CaptureMedia media) {
  if (ticket == generation_ && stream_ && stream_->id == streamId) {
    if (error) {
      lkLog("[LK] startCapture FAILED: " + *error);
      failCapture(media, *error, streamId);
    } else {
      lkLog("[LK] startCapture ok: gen=" + std::to_string(generation_));
    }
    return;
  }
  lkLog("[LK] startCapture completion ignored: ticket=" + std::to_string(ticket) + " gen=" +
        std::to_string(generation_));
}

void ScreenCapture::failCapture(CaptureMedia media, const std::string& description,
                                std::optional<std::uint64_t> streamId) {
  std::optional<RunningStream> taken;
  if (streamId && stream_ && stream_->id == *streamId) {
    taken = std::move(stream_);
    stream_.reset();
  }
  dropVideo();
  resetSnapshot(media, description);
  if (taken) taken->stream->stopCapture();
}

void ScreenCapture::streamDidStop(std::uint64_t streamId, const std::string& description) {
  if (!stream_ || stream_->id != streamId) return;
  std::optional<RunningStream> taken = std::move(stream_);
  stream_.reset();
  dropVideo();
  resetSnapshot(captureMedia_, say(Text::captureStoppedPrefix) + description);
  // It stopped by itself; this only lets it release what it still holds.
  taken->stream->stopCapture();
}

// ---- frames, on the queue

void ScreenCapture::handleSample(std::uint64_t streamId, const Sample& sample) {
  if (!stream_ || stream_->id != streamId) return;
  switch (sample.status) {
    case SampleStatus::idle:
      return;
    case SampleStatus::complete: {
      if (!sample.image) return;
      if (firstSampleLogged_ != generation_) {
        firstSampleLogged_ = generation_;
        lkLog(std::string("[LK] first sample: media=") + captureMediaText(captureMedia_) +
              " gen=" + std::to_string(generation_));
      }
      if (captureMedia_ == CaptureMedia::hevcFmp4) {
        latestBuffer_ = *sample.image;
        std::lock_guard lk(snapshotLock_);
        issue_.reset();
        active_ = true;
        return;
      }
      Sample kept = sample;
      if (!kept.captureWallMillis) kept.captureWallMillis = services_.clock->wallMillis();
      bool encodeNow;
      {
        const double now = services_.clock->uptimeSeconds();
        std::lock_guard lk(snapshotLock_);
        // Taken: encoded now, ready for the next request, unless a newer capture is due
        // before that request comes.
        const bool newerDueFirst = takePeriod_ > 0 && now + frameInterval_ < lastTake_ + takePeriod_;
        encodeNow = !jpeg_ || jpeg_->empty() || (jpegTaken_ && !newerDueFirst);
        newerPending_ = true;
      }
      if (encodeNow) {
        waiting_.reset();
        encodeJPEG(*kept.image, kept.captureWallMillis, kept);
      } else {
        // The slot of the capture it replaces goes back to the stream here.
        waiting_ = std::move(kept);
      }
      return;
    }
    default:
      latestBuffer_.reset();
      if (encoder_) encoder_->pauseInput();
      recordIssue(say(Text::screenPaused));
      return;
  }
}

void ScreenCapture::encodeJPEG(const PixelBuffer& frame, std::uint64_t captureMillis, const Sample& sample) {
  auto result = jpegEncoder_.encode(frame, quality_, captureMillis);
  if (auto* failure = std::get_if<JpegEncoder::Failure>(&result)) {
    switch (*failure) {
      case JpegEncoder::Failure::conversion: recordIssue(say(Text::imageConversionFailed)); break;
      case JpegEncoder::Failure::encoderUnavailable: recordIssue(say(Text::jpegEncoderUnavailable)); break;
      case JpegEncoder::Failure::encoding: recordIssue(say(Text::jpegEncodingFailed)); break;
    }
    return;
  }
  SharedBytes bytes = std::get<SharedBytes>(std::move(result));
  if (observer_) {
    SharedBytes seen = bytes;
    storeJPEG(std::move(bytes));
    observer_(StoredFrame{sample, seen, services_.clock->uptimeSeconds()});
  } else {
    storeJPEG(std::move(bytes));
  }
}

void ScreenCapture::videoTimerFired(DisplayId display) {
  if (!latestBuffer_ || !stream_) return;
  DisplayProbe& probe = *services_.display;
  if (!probe.captureAllowed() || !probe.online(display) || probe.asleep(display)) {
    latestBuffer_.reset();
    if (encoder_) encoder_->pauseInput();
    recordIssue(say(Text::screenPausedOrNoPermission));
    return;
  }
  // The same frame goes in again on every tick until a newer one replaces it, so the
  // encoder keeps its rate while the screen stands still.
  if (encoder_) encoder_->submitFrame(*latestBuffer_);
}

// ---- request threads

CaptureSnapshot ScreenCapture::snapshot() {
  CaptureSnapshot s;
  std::optional<std::string> issue, encoderIssue;
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard lk(snapshotLock_);
    s.image = jpeg_;
    issue = issue_;
    encoderIssue = encoderIssue_;
    s.active = active_;
    s.media = publicMedia_;
    encoder = publicEncoder_;
  }
  // The encoder's own lock is taken only now, with the snapshot lock released.
  if (encoder) {
    EncoderHealth health = encoder->encoderHealth();
    s.mediaError = encoderIssue ? encoderIssue : (s.active ? health.failure : std::nullopt);
    s.error = issue ? issue : s.mediaError;
    s.mediaEpoch = encoder->mediaEpoch();
    s.timings = encoder->encoderStatistics();
    s.bitrate = 3'500'000;
    s.ready = s.active && health.ready;
  } else {
    s.ready = s.active && s.image && !s.image->empty();
    s.error = issue ? issue : encoderIssue;
    s.mediaError = encoderIssue;
    s.bitrate = 0;
  }
  return s;
}

// A running mean, so one late or early request moves the expected time of the next only a
// little.
void ScreenCapture::noteTake() {
  const double now = services_.clock->uptimeSeconds();
  if (lastTake_ >= 0) {
    const double period = now - lastTake_;
    takePeriod_ = takePeriod_ > 0 ? takePeriod_ + (period - takePeriod_) * 0.25 : period;
  }
  lastTake_ = now;
}

SharedBytes ScreenCapture::takeJpeg() {
  {
    std::lock_guard lk(snapshotLock_);
    noteTake();
    if (!newerPending_) {
      jpegTaken_ = true;
      return jpeg_;
    }
  }
  // A newer capture waits unencoded, or its encode is running: either ends on the queue,
  // where its pixels and the encoder live, and the result answers this request.
  SharedBytes taken;
  queue_->sync([&] {
    if (waiting_) {
      Sample s = std::move(*waiting_);
      waiting_.reset();
      encodeJPEG(*s.image, s.captureWallMillis, s);
    }
    std::lock_guard lk(snapshotLock_);
    jpegTaken_ = true;
    taken = jpeg_;
  });
  return taken;
}

bool ScreenCapture::frameReady() {
  bool active, haveImage;
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard lk(snapshotLock_);
    active = active_;
    haveImage = jpeg_ && !jpeg_->empty();
    encoder = publicEncoder_;
  }
  if (!active) return false;
  return encoder ? encoder->encoderHealth().ready : haveImage;
}

Bytes ScreenCapture::takePacket() {
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard lk(snapshotLock_);
    encoder = publicEncoder_;
  }
  return encoder ? encoder->takePacket() : Bytes{};
}

std::unique_ptr<Capture> makeScreenCapture(const Platform& platform) {
  ScreenCapture::Services s;
  s.frames = platform.frames;
  s.display = platform.display;
  s.clock = platform.clock;
  s.encoders = platform.hevc ? hevcVideoEncoders(platform.hevc, platform.clock) : unavailableVideoEncoders();
  return std::make_unique<ScreenCapture>(std::move(s));
}

}  // namespace larkspire::desktop
