#include "desktop/platform/fake/fake_frame_source.hpp"

namespace larkspire::desktop::fake {

struct FakeFrameSource::StreamState {
  std::mutex m;
  std::weak_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  bool started = false, stopped = false;
  std::optional<std::string> failStart;
  std::shared_ptr<SerialQueue> answers;
};

namespace {
class FakeStream final : public FrameStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeFrameSource::StreamState> s) : s_(std::move(s)) {}
  ~FakeStream() override { stopCapture(); }
  void startCapture(std::function<void(std::optional<std::string>)> done) override {
    std::optional<std::string> error;
    {
      std::lock_guard lk(s_->m);
      error = s_->failStart;
      s_->started = !error;
    }
    // Answered from another thread, as a real stream start is.
    s_->answers->async([done = std::move(done), error] { done(error); });
  }
  void stopCapture() override {
    std::lock_guard lk(s_->m);
    s_->stopped = true;
  }

 private:
  std::shared_ptr<FakeFrameSource::StreamState> s_;
};
}  // namespace

FakeFrameSource::FakeFrameSource() : answers_(std::make_shared<SerialQueue>("lk-fake-frames")) {}
FakeFrameSource::~FakeFrameSource() { answers_->shutdown(); }

void FakeFrameSource::shareableDisplays(std::function<void(kit::Result<std::vector<DisplayId>>)> done) {
  std::lock_guard lk(m_);
  auto answer = [done = std::move(done), content = content_] { done(content); };
  if (hold_) held_.push_back(std::move(answer));
  else answers_->async(std::move(answer));
}

kit::Result<std::unique_ptr<FrameStream>> FakeFrameSource::createStream(const StreamConfig& config,
                                                                        std::weak_ptr<StreamOutput> output,
                                                                        std::shared_ptr<SerialQueue> queue) {
  std::lock_guard lk(m_);
  configs_.push_back(config);
  if (failCreate_) {
    std::string e = std::move(*failCreate_);
    failCreate_.reset();
    return kit::fail(e);
  }
  auto s = std::make_shared<StreamState>();
  s->output = std::move(output);
  s->queue = std::move(queue);
  s->failStart = std::move(failStart_);
  s->answers = answers_;
  failStart_.reset();
  streams_.push_back(s);
  return std::unique_ptr<FrameStream>(std::make_unique<FakeStream>(s));
}

void FakeFrameSource::setContent(kit::Result<std::vector<DisplayId>> content) {
  std::lock_guard lk(m_);
  content_ = std::move(content);
}

void FakeFrameSource::holdQueries(bool hold) {
  std::lock_guard lk(m_);
  hold_ = hold;
}

std::size_t FakeFrameSource::heldQueries() {
  std::lock_guard lk(m_);
  return held_.size();
}

void FakeFrameSource::releaseQueries() {
  std::deque<std::function<void()>> held;
  {
    std::lock_guard lk(m_);
    held.swap(held_);
  }
  for (auto& answer : held) answer();
}

void FakeFrameSource::failNextCreate(std::string description) {
  std::lock_guard lk(m_);
  failCreate_ = std::move(description);
}

void FakeFrameSource::failNextStart(std::string description) {
  std::lock_guard lk(m_);
  failStart_ = std::move(description);
}

std::vector<StreamConfig> FakeFrameSource::configs() {
  std::lock_guard lk(m_);
  return configs_;
}

int FakeFrameSource::runningStreams() {
  std::lock_guard lk(m_);
  int n = 0;
  for (auto& s : streams_) {
    std::lock_guard sl(s->m);
    n += s->started && !s->stopped;
  }
  return n;
}

std::shared_ptr<FakeFrameSource::StreamState> FakeFrameSource::newest() {
  std::lock_guard lk(m_);
  return streams_.empty() ? nullptr : streams_.back();
}

void FakeFrameSource::emit(Sample sample) {
  auto s = newest();
  if (!s) return;
  s->queue->sync([s, &sample] {
    std::shared_ptr<StreamOutput> out;
    {
      std::lock_guard lk(s->m);
      if (s->stopped) return;
      out = s->output.lock();
    }
    if (out) out->didOutputSample(sample);
  });
}

void FakeFrameSource::stopWithError(std::string description) {
  auto s = newest();
  if (!s) return;
  s->queue->sync([s, &description] {
    std::shared_ptr<StreamOutput> out;
    {
      std::lock_guard lk(s->m);
      if (s->stopped) return;
      s->stopped = true;
      out = s->output.lock();
    }
    if (out) out->didStopWithError(description);
  });
  flush();
}

void FakeFrameSource::flush() {
  // Twice: a task posted by the first round (a stop's hop back onto the queue) runs too.
  answers_->sync([] {});
  if (auto s = newest()) {
    s->queue->sync([] {});
    s->queue->sync([] {});
  }
}

Sample FakeFrameSource::solid(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                              std::uint64_t captureMillis) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < pixels->size(); i += 4) {
    (*pixels)[i] = b;
    (*pixels)[i + 1] = g;
    (*pixels)[i + 2] = r;
    (*pixels)[i + 3] = 0xFF;
  }
  Sample s;
  s.status = SampleStatus::complete;
  s.captureWallMillis = captureMillis;
  PixelBuffer pb;
  pb.format = PixelFormat::bgrx;
  pb.width = width;
  pb.height = height;
  pb.planes = {pixels->data(), nullptr};
  pb.strides = {width * 4, 0};
  pb.owner = pixels;
  s.image = pb;
  return s;
}

Sample FakeFrameSource::status(SampleStatus st) {
  Sample s;
  s.status = st;
  return s;
}

}  // namespace larkspire::desktop::fake
