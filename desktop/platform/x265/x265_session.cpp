#include <x265.h>

#include <libyuv/convert.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/platform/x265/hvcc_record.hpp"
#include "desktop/platform/x265/x265_backend.hpp"

namespace larkspire::desktop::x265 {

namespace {

std::string statusText(const char* what, int status) {
  return std::string(what) + "（" + std::to_string(status) + "）";
}

std::string configText(const char* key, int status) {
  return "HEVC 配置失败（" + std::string(key) + "：" + std::to_string(status) + "）";
}

// x265 keeps the pool text's pointer for the life of the encoder (its copy of the
// parameters holds it), so the texts live as long as the process.
const char* poolText(int threads) {
  static const auto texts = [] {
    std::array<std::string, 65> t;
    for (int i = 0; i < 65; ++i) t[i] = std::to_string(i);
    return t;
  }();
  return texts[std::clamp(threads, 1, 64)].c_str();
}

// The payload of a NAL that x265 wrote with a 4-byte length in front.
std::vector<std::uint8_t> withoutPrefix(const x265_nal& nal) {
  if (nal.sizeBytes < 4) return {};
  return {nal.payload + 4, nal.payload + nal.sizeBytes};
}

// An IRAP picture (IDR or CRA): decoding can start here.
bool randomAccess(const x265_nal* nals, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (nals[i].type >= 16 && nals[i].type <= 21) return true;
  return false;
}

class X265Session final : public HevcSession {
 public:
  X265Session(x265_param* param, x265_encoder* encoder, std::vector<std::uint8_t> hvcC)
      : param_(param), encoder_(encoder), hvcC_(std::move(hvcC)), worker_([this] { run(); }) {}

  ~X265Session() override { invalidate(); }

  int encode(const PixelBuffer& frame, std::int64_t presentationIndex, bool forceKeyFrame,
             std::function<void(EncodeResult)> done) override {
    if (frame.width != param_->sourceWidth || frame.height != param_->sourceHeight || !frame.planes[0]) return -1;
    std::lock_guard lk(m_);
    if (closing_) return -1;
    jobs_.push_back(Job{frame, presentationIndex, forceKeyFrame, std::move(done)});
    cv_.notify_one();
    return 0;
  }

  // x265 encodes in software; there is nothing to confirm.
  bool hardwareConfirmed(int& status) const override {
    status = 0;
    return false;
  }

  void invalidate() override {
    {
      std::lock_guard lk(m_);
      if (closing_) return;
      closing_ = true;
      jobs_.clear();
      cv_.notify_one();
    }
    // x265 must not close while it encodes: the worker closes it after its last frame.
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();
    else
      worker_.join();
  }

 private:
  struct Job {
    PixelBuffer frame;  // holds the pixels through `owner` until encoded
    std::int64_t index;
    bool forceKeyFrame;
    std::function<void(EncodeResult)> done;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return closing_ || !jobs_.empty(); });
        if (closing_) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      encodeOne(std::move(job));
    }
    pending_.clear();
    x265_encoder_close(encoder_);
    x265_param_free(param_);
  }

  // The planes x265 reads: the frame's own for I420, else a conversion into scratch.
  bool planesOf(const PixelBuffer& f, x265_picture& pic) {
    const int w = f.width, h = f.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (f.format == PixelFormat::i420) {
      for (int i = 0; i < 3; ++i) {
        pic.planes[i] = const_cast<std::uint8_t*>(f.planes[i]);
        pic.stride[i] = f.strides[i];
      }
      return f.planes[1] && f.planes[2];
    }
    scratch_.resize(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
    std::uint8_t* y = scratch_.data();
    std::uint8_t* u = y + std::size_t(w) * h;
    std::uint8_t* v = u + std::size_t(cw) * ch;
    int rc = f.format == PixelFormat::nv12
                 ? libyuv::NV12ToI420(f.planes[0], f.strides[0], f.planes[1], f.strides[1], y, w, u, cw, v, cw, w, h)
                 // BGRX in memory is libyuv's ARGB; BT.601 video range like the capture's.
                 : libyuv::ARGBToI420(f.planes[0], f.strides[0], y, w, u, cw, v, cw, w, h);
    if (rc != 0 || (f.format == PixelFormat::nv12 && !f.planes[1])) return false;
    pic.planes[0] = y, pic.planes[1] = u, pic.planes[2] = v;
    pic.stride[0] = w, pic.stride[1] = cw, pic.stride[2] = cw;
    return true;
  }

  void encodeOne(Job job) {
    x265_picture pic;
    x265_picture_init(param_, &pic);
    if (!planesOf(job.frame, pic)) {
      job.done(EncodeResult{-2, false, std::nullopt});
      return;
    }
    pic.pts = job.index;
    pic.sliceType = job.forceKeyFrame ? X265_TYPE_IDR : X265_TYPE_AUTO;
    pending_.emplace(job.index, std::move(job.done));

    x265_picture out;
    x265_picture_init(param_, &out);
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    int rc = x265_encoder_encode(encoder_, &nals, &count, &pic, &out);
    if (rc < 0) {
      // A failed call leaves no telling which frames it had taken: all of them fail.
      auto failed = std::move(pending_);
      pending_.clear();
      for (auto& [index, done] : failed) done(EncodeResult{rc, false, std::nullopt});
      return;
    }
    if (rc == 0 || count == 0) return;  // x265 holds the frame; it comes out with a later call
    auto it = pending_.find(out.pts);
    if (it == pending_.end()) return;
    auto done = std::move(it->second);
    pending_.erase(it);

    EncodedFrame frame;
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) total += nals[i].sizeBytes;
    frame.data.reserve(total);
    for (std::uint32_t i = 0; i < count; ++i) frame.data.insert(frame.data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    frame.keyFrame = randomAccess(nals, count);
    frame.hvcC = hvcC_;
    done(EncodeResult{0, false, std::move(frame)});
  }

  x265_param* param_;
  x265_encoder* encoder_;
  const std::vector<std::uint8_t> hvcC_;
  std::vector<std::uint8_t> scratch_;                                    // worker only
  std::map<std::int64_t, std::function<void(EncodeResult)>> pending_;  // worker only

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::thread worker_;  // last: starts once everything above exists
};

class X265Backend final : public HevcBackend {
 public:
  explicit X265Backend(X265Options options) : options_(options) {}

  kit::Result<std::unique_ptr<HevcSession>> createSession(const HevcConfig& c) override {
    if (c.width < 2 || c.height < 2 || c.fps < 1) return kit::fail(statusText("HEVC 编码器准备失败", -1));
    x265_param* p = x265_param_alloc();
    if (!p) return kit::fail(statusText("HEVC 编码器准备失败", -1));
    auto fail = [&](std::string text) {
      x265_param_free(p);
      return kit::Result<std::unique_ptr<HevcSession>>(kit::fail(std::move(text)));
    };
    if (int rc = x265_param_default_preset(p, "ultrafast", c.realTime ? "zerolatency" : nullptr); rc < 0)
      return fail(configText("preset", rc));
    p->sourceWidth = c.width;
    p->sourceHeight = c.height;
    p->fpsNum = std::uint32_t(c.fps);
    p->fpsDenom = 1;
    p->internalCsp = X265_CSP_I420;
    p->bframes = c.allowFrameReordering ? p->bframes : 0;
    p->keyframeMax = std::max(1, c.maxKeyFrameInterval);
    p->keyframeMin = 1;
    p->bOpenGOP = 0;
    p->lookaheadDepth = 0;
    p->frameNumThreads = options_.frameThreads > 0 ? options_.frameThreads : std::max(1, c.maxFrameDelay);
    p->rc.rateControlMode = X265_RC_ABR;
    p->rc.bitrate = int(c.averageBitrate / 1000);
    p->bAnnexB = 0;
    p->bRepeatHeaders = 0;
    p->bEmitInfoSEI = 0;
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.videoFormat = 5;  // unspecified
    p->vui.bEnableVideoFullRangeFlag = 0;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = 6;  // SMPTE 170M (BT.601)
    p->vui.transferCharacteristics = 6;
    p->vui.matrixCoeffs = 6;
    p->logLevel = X265_LOG_ERROR;
    p->numaPools = poolText(options_.threads > 0 ? options_.threads
                                                 : std::clamp(int(std::thread::hardware_concurrency()), 1, 4));
    if (int rc = x265_param_apply_profile(p, "main"); rc < 0) return fail(configText("profile", rc));

    x265_encoder* e = x265_encoder_open(p);
    if (!e) return fail(statusText("HEVC 编码器准备失败", -1));
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    int rc = x265_encoder_headers(e, &nals, &count);
    ParameterSets sets;
    for (std::uint32_t i = 0; rc >= 0 && i < count; ++i) {
      if (nals[i].type == NAL_UNIT_VPS) sets.vps = withoutPrefix(nals[i]);
      if (nals[i].type == NAL_UNIT_SPS) sets.sps = withoutPrefix(nals[i]);
      if (nals[i].type == NAL_UNIT_PPS) sets.pps = withoutPrefix(nals[i]);
    }
    auto hvcC = rc < 0 ? kit::Result<std::vector<std::uint8_t>>(kit::fail("")) : buildHvcC(sets);
    if (!hvcC) {
      x265_encoder_close(e);
      return fail(statusText("HEVC 编码器准备失败", rc < 0 ? rc : -1));
    }
    // The session owns param and encoder from here on and frees both on its worker.
    return std::unique_ptr<HevcSession>(new X265Session(p, e, std::move(hvcC.value())));
  }

  std::string describe(app_settings::Language language) const override {
    return language == app_settings::Language::en ? "x265 · software HEVC" : "x265 · 软件 HEVC";
  }

 private:
  X265Options options_;
};

}  // namespace

std::shared_ptr<HevcBackend> makeX265Backend(X265Options options) { return std::make_shared<X265Backend>(options); }

}  // namespace larkspire::desktop::x265
