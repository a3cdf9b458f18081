// hevc_capture_bench: the whole HEVC path on an Xvfb of its own whose screen changes
// all the time: the X11 capture (BGRX read, scaled, converted to I420 once per changed
// frame), the capture's 30 fps timer, the x265 encoder and its packet queue, pulled by
// a request thread the way the host pulls "video_packet". Prints per size (1920x1080,
// 1280x720): packets per second sustained, encode ms (the encoder's own figure, mean),
// capture-to-packet latency (the screen read to the packet's arrival at the puller:
// mean, p95), skipped inputs, and bytes per second against the 3.5 Mbit/s target.
//
//   hevc_capture_bench [SECONDS=10] [MOTION=window|screen]
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/screen_capture.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/video/hevc_encoder.hpp"
#include "xvfb.hpp"

namespace {

using namespace larkspire::desktop;

// Paints ~60 times a second: a desktop-like picture twice the screen's width, either
// the whole screen shown at a moving offset, or a window of a quarter of the screen.
class Painter {
 public:
  Painter(const std::string& display, int w, int h, bool wholeScreen)
      : thread_([=, this] { run(display, w, h, wholeScreen); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& display, int w, int h, bool wholeScreen) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int pw = w * 2;
    xcb_pixmap_t pix = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pix, screen->root, std::uint16_t(pw), std::uint16_t(h));
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    std::vector<std::uint32_t> rows(std::size_t(pw) * 16);
    std::uint32_t seed = 12345;
    std::vector<std::uint8_t> glyphs(64 * 14);
    for (auto& g : glyphs) g = std::uint8_t(((seed = seed * 1664525u + 1013904223u) >> 24) & 0x7E);
    std::vector<int> line(std::size_t(pw / 8 + 1));
    for (int y0 = 0; y0 < h; y0 += 16) {
      for (int dy = 0; dy < 16; ++dy) {
        const int y = y0 + dy;
        if (y % 20 == 0)
          for (auto& ch : line) ch = int((seed = seed * 1664525u + 1013904223u) >> 26);
        for (int x = 0; x < pw; ++x) {
          std::uint32_t r = std::uint32_t(x * 255 / pw), g = std::uint32_t(y * 255 / h), b = std::uint32_t((x + y) / 8) & 0xFF;
          if (((x / 240) + (y / 60)) % 3 == 0) {
            r = g = b = 245;
            if (y % 20 < 14 && (glyphs[std::size_t(line[std::size_t(x / 8)]) * 14 + std::size_t(y % 20)] >> (x % 8)) & 1)
              r = g = b = 25;
          }
          rows[std::size_t(dy) * pw + x] = (r << 16) | (g << 8) | b;
        }
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, std::uint16_t(pw), 16, 0, std::int16_t(y0), 0,
                    screen->root_depth, std::uint32_t(rows.size() * 4), reinterpret_cast<const std::uint8_t*>(rows.data()));
    }
    xcb_copy_area(c, pix, screen->root, gc, 0, 0, 0, 0, std::uint16_t(w), std::uint16_t(h));
    for (int frame = 0; !stop_; ++frame) {
      if (wholeScreen)
        xcb_copy_area(c, pix, screen->root, gc, std::int16_t((frame * 7) % w), 0, 0, 0, std::uint16_t(w), std::uint16_t(h));
      else
        xcb_copy_area(c, pix, screen->root, gc, std::int16_t(w), std::int16_t((frame * 4) % (h / 2)), std::int16_t(w / 4),
                      std::int16_t(h / 4), std::uint16_t(w / 2), std::uint16_t(h / 2));
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    xcb_disconnect(c);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Notes when each frame was read from the screen, by its pixels' address.
struct CaptureTimes {
  std::mutex m;
  std::map<const void*, double> readAt;
  std::deque<double> submitted;  // read times of frames handed to the encoder, in order
};

class TimedOutput final : public StreamOutput {
 public:
  TimedOutput(std::weak_ptr<StreamOutput> inner, std::shared_ptr<CaptureTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  void didOutputSample(const Sample& s) override {
    if (s.image) {
      std::lock_guard lk(times_->m);
      times_->readAt[s.image->planes[0]] = s.captureUptime;
    }
    if (auto o = inner_.lock()) o->didOutputSample(s);
  }
  void didStopWithError(const std::string& d) override {
    if (auto o = inner_.lock()) o->didStopWithError(d);
  }

 private:
  std::weak_ptr<StreamOutput> inner_;
  std::shared_ptr<CaptureTimes> times_;
};

class TimedSource final : public FrameSource {
 public:
  TimedSource(std::shared_ptr<FrameSource> inner, std::shared_ptr<CaptureTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  void shareableDisplays(std::function<void(kit::Result<std::vector<DisplayId>>)> done) override {
    inner_->shareableDisplays(std::move(done));
  }
  kit::Result<std::unique_ptr<FrameStream>> createStream(const StreamConfig& c, std::weak_ptr<StreamOutput> output,
                                                         std::shared_ptr<SerialQueue> queue) override {
    auto timed = std::make_shared<TimedOutput>(std::move(output), times_);
    outputs_.push_back(timed);
    return inner_->createStream(c, timed, std::move(queue));
  }

 private:
  std::shared_ptr<FrameSource> inner_;
  std::shared_ptr<CaptureTimes> times_;
  std::vector<std::shared_ptr<TimedOutput>> outputs_;
};

// The encoder as the capture sees it, noting the read time of every frame it takes in.
class TimedEncoder final : public VideoEncoder {
 public:
  TimedEncoder(std::shared_ptr<VideoEncoder> inner, std::shared_ptr<CaptureTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  void submitFrame(const PixelBuffer& f) override {
    const double skipped = inner_->encoderStatistics()["skippedInputs"];
    inner_->submitFrame(f);
    if (inner_->encoderStatistics()["skippedInputs"] != skipped) return;
    std::lock_guard lk(times_->m);
    times_->submitted.push_back(times_->readAt[f.planes[0]]);
  }
  void pauseInput() override { inner_->pauseInput(); }
  void closeEncoder() override { inner_->closeEncoder(); }
  Bytes takePacket() override { return inner_->takePacket(); }
  EncoderHealth encoderHealth() override { return inner_->encoderHealth(); }
  std::map<std::string, double> encoderStatistics() override { return inner_->encoderStatistics(); }
  std::optional<std::uint64_t> mediaEpoch() override { return inner_->mediaEpoch(); }

 private:
  std::shared_ptr<VideoEncoder> inner_;
  std::shared_ptr<CaptureTimes> times_;
};

void run(int w, int h, double seconds, bool wholeScreen) {
  lk::test::Xvfb x(std::to_string(w) + "x" + std::to_string(h) + "x24");
  if (!x.running()) {
    std::printf("Xvfb did not start: %s\n", x.error().c_str());
    return;
  }
  Painter painter(x.display(), w, h, wholeScreen);
  auto times = std::make_shared<CaptureTimes>();
  Platform p = makeX11Platform(x.display().c_str());
  auto plain = hevcVideoEncoders(p.hevc, p.clock);
  ScreenCapture::Services s{std::make_shared<TimedSource>(p.frames, times), p.display, p.clock,
                            [plain, times](int cw, int ch, int fps, std::shared_ptr<SerialQueue> q)
                                -> kit::Result<std::shared_ptr<VideoEncoder>> {
                              auto e = plain(cw, ch, fps, std::move(q));
                              if (!e) return e;
                              return std::shared_ptr<VideoEncoder>(std::make_shared<TimedEncoder>(e.value(), times));
                            }};
  ScreenCapture capture(s);
  capture.startCapture(p.display->mainDisplay(), CaptureMedia::hevcFmp4, w, 30, 0.62);

  std::vector<double> latency;
  std::size_t packets = 0, bytes = 0;
  double encodeMsSum = 0;
  const double start = p.clock->uptimeSeconds();
  double firstPacket = 0;
  while (p.clock->uptimeSeconds() - start < seconds) {
    auto packet = capture.takePacket();
    if (packet.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const double now = p.clock->uptimeSeconds();
    if (!packets) firstPacket = now;
    ++packets;
    bytes += packet.size();
    double readAt = 0;
    {
      std::lock_guard lk(times->m);
      if (!times->submitted.empty()) {
        readAt = times->submitted.front();
        times->submitted.pop_front();
      }
    }
    if (readAt > 0) latency.push_back((now - readAt) * 1000);
    encodeMsSum += capture.snapshot().timings.value_or(std::map<std::string, double>{})["encodeMs"];
  }
  auto snap = capture.snapshot();
  capture.stopCapture();
  auto stats = snap.timings.value_or(std::map<std::string, double>{});
  const double span = std::max(p.clock->uptimeSeconds() - firstPacket, 1e-3);
  std::sort(latency.begin(), latency.end());
  const double mean = latency.empty() ? 0 : std::accumulate(latency.begin(), latency.end(), 0.0) / double(latency.size());
  const double p95 = latency.empty() ? 0 : latency[std::min(latency.size() - 1, std::size_t(double(latency.size()) * 0.95))];
  std::printf("%dx%d @ 30 fps, %s, %.1f s of packets:\n", w, h,
              wholeScreen ? "whole screen scrolling" : "a window scrolling (1/4 of the screen)", span);
  std::printf("  packets sustained       %.1f per second (%zu; skipped inputs %.0f, resyncs %.0f)\n",
              double(packets) / span, packets, stats["skippedInputs"], stats["resyncs"]);
  std::printf("  encode                  %.1f ms per frame (mean of the encoder's figure)\n",
              packets ? encodeMsSum / double(packets) : 0.0);
  std::printf("  capture to packet       %.1f ms mean, %.1f ms p95\n", mean, p95);
  std::printf("  bit rate                %.2f Mbit/s (target 3.50)%s\n", double(bytes) * 8 / span / 1e6,
              snap.mediaError ? (" error: " + *snap.mediaError).c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const bool wholeScreen = argc > 2 && std::string(argv[2]) == "screen";
  run(1920, 1080, seconds, wholeScreen);
  run(1280, 720, seconds, wholeScreen);
  return 0;
}
