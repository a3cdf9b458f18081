#include "desktop/platform/x11/x11_frame_stream.hpp"

#include <algorithm>

#include "desktop/platform/pixels.hpp"
#include "desktop/texts.hpp"

namespace larkspire::desktop::x11 {

namespace {
// A full read at least this often, damage or not, and a fresh look at the layout.
constexpr double kFullReadSeconds = 1.0;
// Reads that fail this many times in a row (with the monitor still there) end the stream.
constexpr int kMaxFailedReads = 3;
}  // namespace

// One read of the screen and what was made of it. A frame handed to the capture holds
// its slot, so a slot is read into again only once nobody holds it any more.
struct FrameSlot {
  std::shared_ptr<GrabImage> grab;
  std::vector<std::uint8_t> scaled;  // BGRX at the output size, when that differs
  std::vector<std::uint8_t> yuv;     // the output as 4:2:0 (NV12 or I420), when asked for
};

class X11FrameStream::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::string display, StreamConfig config, std::weak_ptr<StreamOutput> output,
       std::shared_ptr<SerialQueue> queue, std::shared_ptr<SerialQueue> helper, std::shared_ptr<Clock> clock)
      : display_(std::move(display)),
        config_(config),
        output_(std::move(output)),
        queue_(std::move(queue)),
        helper_(std::move(helper)),
        clock_(std::move(clock)) {}

  void start(std::function<void(std::optional<std::string>)> done) {
    std::weak_ptr<Core> weak = weak_from_this();
    helper_->async([weak, done = std::move(done)] {
      auto self = weak.lock();
      if (!self) return done(std::string("stopped"));
      auto grabber = Grabber::open(self->display_, self->config_.display);
      std::lock_guard lk(self->m_);
      if (self->stopped_) return done(std::string("stopped"));
      if (!grabber) return done(grabber.error());
      self->grabber_ = std::move(grabber.value());
      self->timer_ = self->queue_->startTimer(0, 1.0 / std::max(self->config_.fps, 1), [weak] {
        if (auto s = weak.lock()) s->tick();
      });
      done(std::nullopt);
    });
  }

  // On the queue.
  void stop() {
    std::lock_guard lk(m_);
    stopLocked();
  }

 private:
  void stopLocked() {
    stopped_ = true;
    if (timer_) queue_->cancelTimer(timer_);
    timer_ = 0;
    if (grabber_)
      for (auto& slot : slots_) grabber_->retire(*slot->grab);
    slots_.clear();
    grabber_.reset();
  }

  // What a tick hands on, once the lock is released: a sample, or the end of the stream.
  struct Outcome {
    std::optional<Sample> sample;
    std::optional<std::string> stopped;
  };
  static Outcome idle() { return {Sample{}, std::nullopt}; }
  Outcome fail(std::string description) {
    stopLocked();
    return {std::nullopt, std::move(description)};
  }

  std::shared_ptr<FrameSlot> freeSlot() {
    for (auto& slot : slots_)
      if (slot.use_count() == 1) return slot;
    if (int(slots_.size()) >= std::max(config_.queueDepth, 1)) return nullptr;
    auto slot = std::make_shared<FrameSlot>();
    slot->grab = grabber_->newImage();
    if (!slot->grab) return nullptr;
    slots_.push_back(slot);
    return slot;
  }

  // The monitor moved or changed size: images of the old size are no longer read into.
  void resetSlots() {
    for (auto& slot : slots_) grabber_->retire(*slot->grab);
    slots_.clear();
  }

  void tick() {
    std::unique_lock lk(m_);
    if (stopped_ || !grabber_) return;
    auto out = output_.lock();
    if (!out) {
      // The capture let go of this stream without stopping it: nobody to read for.
      stopLocked();
      return;
    }
    Outcome o = tickLocked();
    lk.unlock();
    // Handed on with the lock released: the capture may stop this stream from there.
    if (o.stopped) out->didStopWithError(*o.stopped);
    else if (o.sample) out->didOutputSample(*o.sample);
  }

  Outcome tickLocked() {
    Grabber& g = *grabber_;
    const double now = clock_->uptimeSeconds();

    Grabber::Changes changes = g.takeChanges();
    if (g.broken()) return fail(say(Text::windowSystemLost));
    const bool periodic = first_ || now - lastFullRead_ >= kFullReadSeconds;
    if (changes.layout || periodic || layoutSuspect_) {
      auto rect = g.readMonitor();
      if (g.broken()) return fail(say(Text::windowSystemLost));
      if (!rect) return fail(say(Text::displayGone));
      if (!(*rect == g.monitor())) {
        g.setMonitor(*rect);
        resetSlots();
        mustDeliver_ = true;
      }
      layoutSuspect_ = false;
    }

    const bool cursorWanted = config_.showsCursor && (changes.cursor || !cursor_);
    auto state = g.queryState(cursorWanted);
    if (!state) return fail(say(Text::windowSystemLost));
    if (state->cursor) {
      cursor_ = std::move(state->cursor);
      ++cursorVersion_;
    }
    if (state->blank) {
      // Whatever the screen shows once it wakes is delivered, changed or not.
      mustDeliver_ = true;
      Sample s;
      s.status = SampleStatus::blank;
      return {s, std::nullopt};
    }

    const CursorState cursorNow{state->pointerX, state->pointerY, cursorVersion_};
    const bool cursorMoved = config_.showsCursor && !(cursorNow == lastCursor_);
    const bool damaged = changes.damage || !g.tracksDamage();
    if (!(first_ || mustDeliver_ || periodic || damaged || cursorMoved)) return idle();

    auto slot = freeSlot();
    if (!slot) return {};  // every frame still held: the tick is dropped, as a full queue drops it
    Sample s;
    s.status = SampleStatus::complete;
    s.captureWallMillis = clock_->wallMillis();
    s.captureUptime = clock_->uptimeSeconds();
    // Drawing from here on is reported again and read by a later tick.
    g.rearmDamage();
    if (!g.grab(*slot->grab)) {
      if (g.broken()) return fail(say(Text::windowSystemLost));
      if (++failedReads_ >= kMaxFailedReads) return fail(say(Text::screenUnreadable));
      layoutSuspect_ = true;
      return {};
    }
    lastFullRead_ = now;

    GrabImage& img = *slot->grab;
    // Every delivered frame has its fingerprint, so that a read that finds the same
    // pixels (the once-a-second read of a still screen, drawing that changed nothing)
    // keeps the stored JPEG and its capture time.
    const std::uint64_t print = pixels::fingerprint(img.data(), img.width() * 4, img.height(), img.stride());
    if (!first_ && !mustDeliver_ && print == lastPrint_ && !cursorMoved) return idle();

    if (config_.showsCursor && cursor_ && state->pointerOnScreen)
      pixels::drawCursor(img.data(), img.stride(), img.width(), img.height(), *cursor_,
                         state->pointerX - g.monitor().x, state->pointerY - g.monitor().y);
    auto frame = makeFrame(slot);
    if (!frame) {
      if (++failedReads_ >= kMaxFailedReads) return fail(say(Text::screenUnreadable));
      return {};
    }
    failedReads_ = 0;
    first_ = mustDeliver_ = false;
    lastPrint_ = print;
    lastCursor_ = cursorNow;
    s.image = std::move(*frame);
    return {std::move(s), std::nullopt};
  }

  // The slot's pixels at the output size and format; the grabbed image itself when it
  // already is.
  std::optional<PixelBuffer> makeFrame(const std::shared_ptr<FrameSlot>& held) {
    FrameSlot& slot = *held;
    GrabImage& img = *slot.grab;
    const int w = config_.width > 0 ? config_.width : img.width();
    const int h = config_.height > 0 ? config_.height : img.height();
    const std::uint8_t* bgrx = img.data();
    int stride = img.stride();
    bool shared = grabber_->sharedMemory();
    if (w != img.width() || h != img.height()) {
      slot.scaled.resize(std::size_t(w) * h * 4);
      if (!pixels::scaleBgrx(img.data(), img.stride(), img.width(), img.height(), slot.scaled.data(), w * 4, w, h))
        return std::nullopt;
      bgrx = slot.scaled.data();
      stride = w * 4;
      shared = false;
    }
    PixelBuffer pb;
    pb.width = w;
    pb.height = h;
    // The frame keeps its slot, and with it every byte it points at.
    pb.owner = std::shared_ptr<const void>(held);
    if (config_.format == PixelFormat::nv12) {
      const int cw = (w + 1) / 2 * 2;
      slot.yuv.resize(std::size_t(cw) * h + std::size_t(cw) * ((h + 1) / 2));
      std::uint8_t* y = slot.yuv.data();
      std::uint8_t* uv = y + std::size_t(cw) * h;
      if (!pixels::bgrxToNv12(bgrx, stride, w, h, y, cw, uv, cw)) return std::nullopt;
      pb.format = PixelFormat::nv12;
      pb.planes = {y, uv, nullptr};
      pb.strides = {cw, cw, 0};
      pb.sharedMemory = false;
      return pb;
    }
    if (config_.format == PixelFormat::i420) {
      // Converted once per changed frame; the encoder's timer hands the same planes on
      // at every tick until a newer frame replaces them.
      const int cw = (w + 1) / 2, ch = (h + 1) / 2;
      slot.yuv.resize(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
      std::uint8_t* y = slot.yuv.data();
      std::uint8_t* u = y + std::size_t(w) * h;
      std::uint8_t* v = u + std::size_t(cw) * ch;
      if (!pixels::bgrxToI420(bgrx, stride, w, h, y, w, u, cw, v, cw)) return std::nullopt;
      pb.format = PixelFormat::i420;
      pb.planes = {y, u, v};
      pb.strides = {w, cw, cw};
      pb.sharedMemory = false;
      return pb;
    }
    pb.format = PixelFormat::bgrx;
    pb.planes = {bgrx, nullptr};
    pb.strides = {stride, 0};
    pb.sharedMemory = shared;
    return pb;
  }

  struct CursorState {
    int x = -1, y = -1;
    std::uint64_t version = 0;
    bool operator==(const CursorState&) const = default;
  };

  const std::string display_;
  const StreamConfig config_;
  const std::weak_ptr<StreamOutput> output_;
  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<SerialQueue> helper_;
  const std::shared_ptr<Clock> clock_;

  std::mutex m_;  // the helper's hand-over of the started grabber against a stop
  bool stopped_ = false;
  std::unique_ptr<Grabber> grabber_;
  SerialQueue::TimerId timer_ = 0;

  // On the queue.
  std::vector<std::shared_ptr<FrameSlot>> slots_;
  std::optional<pixels::CursorImage> cursor_;
  std::uint64_t cursorVersion_ = 0;
  CursorState lastCursor_;
  std::uint64_t lastPrint_ = 0;
  double lastFullRead_ = 0;
  bool first_ = true;
  bool mustDeliver_ = false;
  bool layoutSuspect_ = false;
  int failedReads_ = 0;
};

X11FrameStream::X11FrameStream(std::string display, StreamConfig config, std::weak_ptr<StreamOutput> output,
                               std::shared_ptr<SerialQueue> queue, std::shared_ptr<SerialQueue> helper,
                               std::shared_ptr<Clock> clock)
    : core_(std::make_shared<Core>(std::move(display), config, std::move(output), std::move(queue), std::move(helper),
                                   std::move(clock))) {}

X11FrameStream::~X11FrameStream() { core_->stop(); }

void X11FrameStream::startCapture(std::function<void(std::optional<std::string>)> done) {
  core_->start(std::move(done));
}

void X11FrameStream::stopCapture() { core_->stop(); }

}  // namespace larkspire::desktop::x11
