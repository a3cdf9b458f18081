// hevc_bench: the HEVC encoder over x265 at 30 fps, fed the way the capture feeds it (a
// new I420 frame every tick, converted once from BGRX), at 1920x1080 and 1280x720, with
// a desktop-like picture that scrolls sideways so every frame differs. Prints per size:
// BGRX->I420 conversion ms per frame, encode latency (submit to queued packet: mean,
// p95), frames per second sustained, skipped inputs, bytes per second against the
// 3.5 Mbit/s target.
//
//   hevc_bench [SECONDS=10] [THREADS=0 (min(cores, 4))] [FRAME_THREADS=0 (one)]
#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "desktop/platform/x265/x265_backend.hpp"
#include "desktop/video/hevc_encoder.hpp"

namespace {

using namespace larkspire::desktop;
using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  double mean = 0, p95 = 0;
};
Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()),
          v[std::min(v.size() - 1, std::size_t(double(v.size()) * 0.95))]};
}

// Smooth gradients with blocks of "text": 8x14 glyphs drawn from a set of 64, like a
// page of characters (the same shapes recur, as letters do), twice the frame's width.
std::vector<std::uint8_t> desktopPicture(int w, int h) {
  const int pw = 2 * w;
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  std::vector<std::uint16_t> glyphs(64 * 14);  // one 8-bit row mask per glyph row
  for (auto& g : glyphs) g = std::uint16_t((next() >> 24) & 0x7E);
  std::vector<std::uint8_t> p(std::size_t(pw) * h * 4);
  std::vector<int> line(std::size_t(pw / 8 + 1));
  for (int y = 0; y < h; ++y) {
    if (y % 20 == 0)
      for (auto& c : line) c = int(next() >> 26);
    for (int x = 0; x < pw; ++x) {
      std::uint8_t r = std::uint8_t(x * 255 / pw), g = std::uint8_t(y * 255 / h), b = std::uint8_t((x + y) / 8);
      const int row = y % 20;
      if (((x / 240) + (y / 60)) % 3 == 0) {
        r = g = b = 245;  // a white page
        if (row < 14 && (glyphs[std::size_t(line[std::size_t(x / 8)]) * 14 + std::size_t(row)] >> (x % 8)) & 1)
          r = g = b = 25;
      }
      std::uint8_t* px = p.data() + (std::size_t(y) * pw + x) * 4;
      px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
    }
  }
  return p;
}

enum class Motion { screenScroll, windowScroll };

void run(int w, int h, int fps, double seconds, int threads, int frameThreads, Motion motion) {
  // This thread is the capture queue: it sleeps until the next tick or a posted output.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  QueuePost post = [&](std::function<void()> t) {
    std::lock_guard lk(m);
    posted.push_back(std::move(t));
    cv.notify_one();
  };
  auto backend = x265::makeX265Backend({threads, frameThreads});
  auto created = HEVCEncoder::create(w, h, fps, post, *backend, systemClock());
  if (!created) {
    std::printf("%dx%d: %s\n", w, h, created.error().c_str());
    return;
  }
  auto& encoder = *created.value();
  const auto picture = desktopPicture(w, h);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<std::uint8_t> screen(std::size_t(w) * h * 4);  // the still desktop of the window case
  for (int r = 0; r < h; ++r)
    std::copy_n(picture.data() + std::size_t(r) * 2 * w * 4, std::size_t(w) * 4, screen.data() + std::size_t(r) * w * 4);

  std::vector<double> convertMs, latencyMs;
  std::deque<Steady::time_point> submitted;  // submit times of frames not yet out, in order
  std::size_t packets = 0, bytes = 0;
  double skippedBefore = 0;
  const auto interval = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / fps));
  const auto start = Steady::now();
  auto due = start;
  int frame = 0;
  auto drain = [&] {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lk(m);
      tasks.swap(posted);
    }
    for (auto& t : tasks) {
      int before = encoder.inFlight();
      t();
      // One output handled: the oldest frame in flight is out (queued, or dropped).
      if (encoder.inFlight() < before && !submitted.empty()) {
        auto p = encoder.takePacket();
        if (!p.empty()) {
          latencyMs.push_back(ms(Steady::now() - submitted.front()));
          ++packets;
          bytes += p.size();
        }
        submitted.pop_front();
      }
    }
  };
  while (Steady::now() - start < std::chrono::duration<double>(seconds)) {
    // A changed frame: converted once, as the capture does, then handed over.
    const std::uint8_t* src = picture.data();
    int srcStride = 2 * w * 4;
    if (motion == Motion::screenScroll) {
      src += std::size_t((frame * 7) % w) * 4;  // every pixel moves, every frame
    } else {
      // A still desktop with a window of half the width and height whose content scrolls.
      const int wx = w / 4, wy = h / 4, ww = w / 2, wh = h / 2;
      for (int r = 0; r < wh; ++r) {
        const int from = (r + frame * 4) % h;
        std::copy_n(picture.data() + (std::size_t(from) * 2 * w + std::size_t(w)) * 4, std::size_t(ww) * 4,
                    screen.data() + (std::size_t(wy + r) * w + std::size_t(wx)) * 4);
      }
      src = screen.data();
      srcStride = w * 4;
    }
    auto t0 = Steady::now();
    auto mem = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
    std::uint8_t* y = mem->data();
    std::uint8_t* u = y + std::size_t(w) * h;
    std::uint8_t* v = u + std::size_t(cw) * ch;
    libyuv::ARGBToI420(src, srcStride, y, w, u, cw, v, cw, w, h);
    convertMs.push_back(ms(Steady::now() - t0));
    PixelBuffer pb;
    pb.format = PixelFormat::i420;
    pb.width = w, pb.height = h;
    pb.planes = {y, u, v};
    pb.strides = {w, cw, cw};
    pb.owner = mem;
    const double skipped = encoder.encoderStatistics()["skippedInputs"];
    encoder.submitFrame(pb);
    if (encoder.encoderStatistics()["skippedInputs"] == skipped) submitted.push_back(Steady::now());
    ++frame;
    due += interval;
    while (Steady::now() < due) {
      drain();
      std::unique_lock lk(m);
      cv.wait_until(lk, due, [&] { return !posted.empty(); });
    }
  }
  const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  auto stats = encoder.encoderStatistics();
  encoder.closeEncoder();
  auto conv = summarize(convertMs), lat = summarize(latencyMs);
  std::printf("%dx%d @ %d fps, %s, %.1f s, x265 pool %s, frame threads %s:\n", w, h, fps,
              motion == Motion::screenScroll ? "whole screen scrolling" : "a window scrolling (1/4 of the screen)", elapsed,
              threads ? std::to_string(threads).c_str() : "auto", frameThreads ? std::to_string(frameThreads).c_str() : "auto");
  std::printf("  BGRX->I420 convert   %.2f ms/frame (p95 %.2f)\n", conv.mean, conv.p95);
  std::printf("  encode latency       %.1f ms mean, %.1f ms p95 (submit to queued packet)\n", lat.mean, lat.p95);
  std::printf("  frames sustained     %.1f fps (%zu packets of %d ticks; skipped inputs %.0f, resyncs %.0f)\n",
              double(packets) / elapsed, packets, frame, stats["skippedInputs"] - skippedBefore, stats["resyncs"]);
  std::printf("  bit rate             %.2f Mbit/s (target 3.50), %.0f bytes/frame, largest packet %.0f bytes\n",
              double(bytes) * 8 / elapsed / 1e6, packets ? double(bytes) / double(packets) : 0.0,
              stats["maxPacketBytes"]);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  const int frameThreads = argc > 3 ? std::atoi(argv[3]) : 0;
  for (auto motion : {Motion::windowScroll, Motion::screenScroll}) {
    run(1920, 1080, 30, seconds, threads, frameThreads, motion);
    run(1280, 720, 30, seconds, threads, frameThreads, motion);
  }
  return 0;
}
