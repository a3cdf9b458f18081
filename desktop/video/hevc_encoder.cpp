#include "desktop/video/hevc_encoder.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/video/hevc_parameters.hpp"
#include "desktop/video/media_error.hpp"
#include "desktop/video/mp4_writer.hpp"
#include "desktop/video/video_packet.hpp"

namespace larkspire::desktop {

namespace {

std::string withStatus(const char* text, int status) { return text + std::to_string(status) + "）"; }

}  // namespace

HEVCEncoder::HEVCEncoder(int width, int height, int fps, QueuePost queue, std::shared_ptr<Clock> clock)
    : width_(width), height_(height), fps_(fps), queue_(std::move(queue)), clock_(std::move(clock)) {
  lastOutput_ = clock_->uptimeSeconds();
}

HEVCEncoder::~HEVCEncoder() {
  if (session_) session_->invalidate();
}

kit::Result<std::shared_ptr<HEVCEncoder>> HEVCEncoder::create(int width, int height, int fps, QueuePost queue,
                                                              HevcBackend& backend, std::shared_ptr<Clock> clock) {
  std::shared_ptr<HEVCEncoder> e(new HEVCEncoder(width, height, fps, std::move(queue), std::move(clock)));
  HevcConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.averageBitrate = kBitrate;
  config.realTime = true;
  config.allowFrameReordering = false;
  config.maxKeyFrameInterval = fps;
  config.maxKeyFrameIntervalSeconds = 1.0;
  config.maxFrameDelay = 1;
  auto session = backend.createSession(config);
  if (!session) return kit::fail(session.error());
  e->session_ = std::move(session.value());
  // A software encoder is the encoder of this host, not a fallback to refuse: the
  // check only tells the header what it runs on.
  int status = 0;
  e->hardwareAccelerated_ = e->session_->hardwareConfirmed(status);
  return e;
}

void HEVCEncoder::submitFrame(const PixelBuffer& frame) {
  {
    std::lock_guard lk(lock_);
    inputSharedMemory_ = frame.sharedMemory;
    inputNV12_ = frame.format == PixelFormat::nv12;
    if (awaitingInput_) {
      awaitingInput_ = false;
      lastOutput_ = clock_->uptimeSeconds();  // the stall timer starts from the resumption
    }
  }
  // A stalled encoder gets nothing more; the next stream start replaces it.
  if (!session_ || encoderHealth().failure) return;
  if (inFlight_ > 2) {
    std::lock_guard lk(lock_);
    skippedInputs_ += 1;
    return;
  }
  bool forceKey = false;
  if (waitingForKeyframe_ && !submittedKeyframe_) {
    submittedKeyframe_ = true;
    forceKey = true;
  }
  const double submitMs = double(clock_->wallMillis());
  const std::int64_t index = inputIndex_++;
  ++inFlight_;
  std::weak_ptr<HEVCEncoder> weak = weak_from_this();
  const std::uint64_t epoch = outputEpoch_;
  QueuePost post = queue_;
  int status = session_->encode(frame, index, forceKey, [weak, epoch, submitMs, post](EncodeResult r) {
    if (weak.expired()) return;
    post([weak, epoch, submitMs, r = std::move(r)]() mutable {
      if (auto self = weak.lock()) self->encoderOutput(epoch, submitMs, std::move(r));
    });
  });
  if (status != 0) {
    --inFlight_;
    recordFailure(withStatus("无法提交 HEVC 画面（", status));
  }
}

void HEVCEncoder::encoderOutput(std::uint64_t epoch, double submitMs, EncodeResult result) {
  if (!session_) return;
  inFlight_ = std::max(inFlight_ - 1, 0);
  if (epoch != outputEpoch_) return;  // a frame from before a pause
  {
    std::lock_guard lk(lock_);
    lastEncodeMs_ = std::max(double(clock_->wallMillis()) - submitMs, 0.0);
  }
  if (result.status != 0) {
    recordFailure(withStatus("HEVC 编码失败（", result.status));
  } else if (result.dropped || !result.frame) {
    resync();
  } else {
    try {
      handleEncodedFrame(std::move(*result.frame));
    } catch (const MediaError& e) {
      recordFailure(e.what());
    }
  }
}

void HEVCEncoder::handleEncodedFrame(EncodedFrame frame) {
  if (frame.hvcC.empty()) throw MediaError("编码器未提供 HEVC hvcC 配置");
  if (frame.hvcC != configuration_) {
    codec_ = parseHvcC(frame.hvcC);
    initialization_ = initializationSegment(width_, height_, std::uint32_t(fps_) * 1000, frame.hvcC);
    configuration_ = std::move(frame.hvcC);
    resync();
  }
  const std::size_t sampleSize = frame.data.size();
  if (sampleSize == 0 || sampleSize > kFrameBytes) throw MediaError("HEVC 画面数据过大");
  std::vector<std::uint8_t> sample = checkNALUnits(std::move(frame.data));

  auto fits = [&] {
    std::lock_guard lk(lock_);
    return packets_.size() < queueCapacity() &&
           queuedBytes_ + sampleSize + initialization_.size() + kHeaderRoom <= kQueueBytes;
  };
  if (!fits()) {
    {
      std::lock_guard lk(lock_);
      queueOverflows_ += 1;
    }
    resync();
    // Even alone in the queue a key frame with the initialization segment may not fit:
    // it is dropped too, so that no packet above the limit is ever queued.
    if (!fits()) {
      resync();
      return;
    }
  }

  const bool reset = waitingForKeyframe_;
  if (reset && !frame.keyFrame) return;
  if (reset) {
    sequence_ = 1;
    decodeTime_ = 0;
    waitingForKeyframe_ = false;
    submittedKeyframe_ = false;
    std::lock_guard lk(lock_);
    mediaEpoch_ = clock_->wallMillis();
    queuedAt_.clear();
  }
  VideoHeader header{reset, codec_, width_, height_, fps_, kBitrate, hardwareAccelerated_};
  auto packet = buildVideoPacket(header, initialization_, sequence_, decodeTime_, sample, frame.keyFrame);
  sequence_ += 1;
  decodeTime_ += 1000;

  std::lock_guard lk(lock_);
  if (closed_ || failure_) return;
  const double size = double(packet.size());
  encodedBytes_ += size;
  maxPacketBytes_ = std::max(maxPacketBytes_, size);
  queuedBytes_ += packet.size();
  packets_.push_back(std::move(packet));
  const double now = clock_->uptimeSeconds();
  queuedAt_.push_back(now);
  ready_ = true;
  outputFrames_ += 1;
  maxQueuedPackets_ = std::max(maxQueuedPackets_, double(packets_.size()));
  lastOutput_ = now;
}

void HEVCEncoder::resync() {
  {
    std::lock_guard lk(lock_);
    resyncs_ += 1;
    packets_.clear();
    queuedAt_.clear();
    queuedBytes_ = 0;
    ready_ = false;
  }
  waitingForKeyframe_ = true;
  submittedKeyframe_ = false;
}

void HEVCEncoder::pauseInput() {
  outputEpoch_ += 1;
  {
    std::lock_guard lk(lock_);
    awaitingInput_ = true;
  }
  resync();
}

void HEVCEncoder::recordFailure(std::string text) {
  std::lock_guard lk(lock_);
  failure_ = std::move(text);
  ready_ = false;
  packets_.clear();
  queuedAt_.clear();
  queuedBytes_ = 0;
}

void HEVCEncoder::closeEncoder() {
  {
    std::lock_guard lk(lock_);
    closed_ = true;
    packets_.clear();
    queuedAt_.clear();
    queuedBytes_ = 0;
    ready_ = false;
  }
  if (session_) {
    session_->invalidate();
    session_.reset();
  }
}

Bytes HEVCEncoder::takePacket() {
  std::lock_guard lk(lock_);
  if (closed_ || failure_ || packets_.empty()) return {};
  const double now = clock_->uptimeSeconds();
  if (lastTakeAt_) maxTakeGapMs_ = std::max(maxTakeGapMs_, (now - *lastTakeAt_) * 1000);
  lastTakeAt_ = now;
  if (!queuedAt_.empty()) {
    lastQueueMs_ = std::max((now - queuedAt_.front()) * 1000, 0.0);
    queuedAt_.pop_front();
  }
  auto packet = std::move(packets_.front());
  packets_.pop_front();
  queuedBytes_ -= packet.size();
  return packet;
}

EncoderHealth HEVCEncoder::encoderHealth() {
  std::lock_guard lk(lock_);
  if (!closed_ && !awaitingInput_ && !failure_ && clock_->uptimeSeconds() - lastOutput_ > kStallSeconds)
    return {false, std::string("HEVC 编码器未及时输出画面")};
  return {ready_ && !closed_, failure_};
}

std::map<std::string, double> HEVCEncoder::encoderStatistics() {
  std::lock_guard lk(lock_);
  const double now = clock_->uptimeSeconds();
  const bool resyncPending = !ready_ && !closed_ && !awaitingInput_ && !failure_ && outputFrames_ > 0;
  return {
      {"encodeMs", std::round(lastEncodeMs_)},
      {"queueMs", lastQueueMs_},
      {"oldestQueuedMs", queuedAt_.empty() ? 0.0 : std::max((now - queuedAt_.front()) * 1000, 0.0)},
      {"maxTakeGapMs", maxTakeGapMs_},
      {"maxQueuedPackets", maxQueuedPackets_},
      {"queueCapacity", double(queueCapacity())},
      {"resyncPending", resyncPending ? 1.0 : 0.0},
      {"queuedPackets", double(packets_.size())},
      {"outputFrames", outputFrames_},
      {"resyncs", resyncs_},
      {"queueOverflows", queueOverflows_},
      {"skippedInputs", skippedInputs_},
      {"inputIOSurface", inputSharedMemory_ ? 1.0 : 0.0},
      {"inputNV12", inputNV12_ ? 1.0 : 0.0},
      {"encodedBytes", encodedBytes_},
      {"maxPacketBytes", maxPacketBytes_},
  };
}

std::optional<std::uint64_t> HEVCEncoder::mediaEpoch() {
  std::lock_guard lk(lock_);
  return mediaEpoch_;
}

VideoEncoderFactory hevcVideoEncoders(std::shared_ptr<HevcBackend> backend, std::shared_ptr<Clock> clock) {
  return [backend, clock](int width, int height, int fps,
                          std::shared_ptr<SerialQueue> queue) -> kit::Result<std::shared_ptr<VideoEncoder>> {
    // Held weakly: a late output after the capture's queue is gone has nowhere to go.
    std::weak_ptr<SerialQueue> weak = queue;
    QueuePost post = [weak](std::function<void()> task) {
      if (auto q = weak.lock()) q->async(std::move(task));
    };
    auto created = HEVCEncoder::create(width, height, fps, std::move(post), *backend, clock);
    if (!created) return kit::fail(created.error());
    return std::shared_ptr<VideoEncoder>(std::move(created.value()));
  };
}

}  // namespace larkspire::desktop
