// capture_bench: the screen capture on an Xvfb of its own at 1920x1080x24 whose whole
// screen changes all the time (a desktop-like picture scrolled sideways ~100 times a
// second). Prints
//   - the cost of each step on one core: grab (MIT-SHM GetImage), fingerprint, scale,
//     JPEG encode, bytes per frame, at output widths 1920 and 1280;
//   - the capture as it runs (ScreenCapture over the X11 frame source) for SECONDS at
//     FPS, with a viewer taking a JPEG every frame interval (the capture encodes only what
//     is taken): frames per second stored, capture-to-JPEG latency (mean, p95), CPU time per
//     frame of the capture thread and of the X server, bytes per frame.
//
//   capture_bench [SECONDS=10] [FPS=60]
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/jpeg_encoder.hpp"
#include "desktop/capture/screen_capture.hpp"
#include "desktop/platform/pixels.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/platform/x11/x11_grabber.hpp"
#include "xvfb.hpp"

namespace {

using namespace larkspire::desktop;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU seconds of one thread of this process (by name) or of another process.
double threadCpu(const std::string& name) {
  const long tick = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  double total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(base + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) utime = std::stoul(f);
      if (i == 15) stime = std::stoul(f);
    }
    total += double(utime + stime) / tick;
  }
  closedir(d);
  return total;
}

double processCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

pid_t xvfbPid(const std::string& display) {
  // The server is our child: the one Xvfb whose command line names no display but
  // ours; find it by its parent.
  DIR* d = opendir("/proc");
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (s.substr(open + 1, close - open - 1) != "Xvfb") continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) found = pid;
  }
  closedir(d);
  (void)display;
  return found;
}

// Paints the whole screen ~100 times a second: a picture twice the screen's width,
// shown at a moving offset, so every pixel changes between any two frames.
class Painter {
 public:
  explicit Painter(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int pw = kW * 2;
    xcb_pixmap_t pix = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pix, screen->root, pw, kH);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    // A desktop-like picture: smooth gradients with blocks of fine "text" detail.
    std::vector<std::uint32_t> row(std::size_t(pw) * 16);
    std::uint32_t seed = 12345;
    for (int y0 = 0; y0 < kH; y0 += 16) {
      for (int dy = 0; dy < 16; ++dy)
        for (int x = 0; x < pw; ++x) {
          const int y = y0 + dy;
          std::uint32_t r = (x * 255 / pw), g = (y * 255 / kH), b = ((x + y) / 8) & 0xFF;
          const bool text = ((x / 240) + (y / 60)) % 3 == 0 && (y % 20) < 14;
          if (text) {
            seed = seed * 1664525u + 1013904223u;
            const std::uint32_t v = (seed >> 24) > 128 ? 20 : 235;
            r = g = b = v;
          }
          row[std::size_t(dy) * pw + x] = (r << 16) | (g << 8) | b;
        }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, gc, pw, 16, 0, std::int16_t(y0), 0, screen->root_depth,
                    std::uint32_t(row.size() * 4), reinterpret_cast<const std::uint8_t*>(row.data()));
    }
    int offset = 0;
    while (!stop_) {
      offset = (offset + 7) % kW;
      xcb_copy_area(c, pix, screen->root, gc, std::int16_t(offset), 0, 0, 0, kW, kH);
      // A round trip keeps the painter from running ahead of the server.
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_disconnect(c);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Stats {
  double mean = 0, p95 = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  Stats s;
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
  s.p95 = v[std::min(v.size() - 1, std::size_t(double(v.size()) * 0.95))];
  return s;
}

void steps(const std::string& display) {
  auto g = x11::Grabber::open(display, larkspire::desktop::makeX11Platform(display.c_str()).display->mainDisplay());
  if (!g) {
    std::printf("grabber: %s\n", g.error().c_str());
    return;
  }
  x11::Grabber& grabber = *g.value();
  auto img = grabber.newImage();
  std::printf("steps, one core, %d frames each (MIT-SHM %s):\n", 200, grabber.sharedMemory() ? "yes" : "no");
  JpegEncoder enc;
  std::vector<std::uint8_t> scaled(std::size_t(1280) * 720 * 4);
  for (int width : {1920, 1280}) {
    const int height = width * kH / kW;
    std::vector<double> grab, print, scale, encode, bytes;
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      grabber.grab(*img);
      auto t1 = Clock::now();
      volatile std::uint64_t p = pixels::fingerprint(img->data(), kW * 4, kH, img->stride());
      (void)p;
      auto t2 = Clock::now();
      PixelBuffer pb;
      pb.width = width;
      pb.height = height;
      if (width == kW) {
        pb.planes = {img->data(), nullptr};
        pb.strides = {img->stride(), 0};
      } else {
        pixels::scaleBgrx(img->data(), img->stride(), kW, kH, scaled.data(), width * 4, width, height);
        pb.planes = {scaled.data(), nullptr};
        pb.strides = {width * 4, 0};
      }
      auto t3 = Clock::now();
      auto out = enc.encode(pb, 0.62, 1);
      auto t4 = Clock::now();
      grab.push_back(ms(t1 - t0));
      print.push_back(ms(t2 - t1));
      scale.push_back(ms(t3 - t2));
      encode.push_back(ms(t4 - t3));
      if (auto* b = std::get_if<SharedBytes>(&out)) bytes.push_back(double((*b)->size()));
    }
    auto sg = stats(grab), sp = stats(print), ss = stats(scale), se = stats(encode), sb = stats(bytes);
    std::printf(
        "  width %4d: grab %.2f ms (p95 %.2f), fingerprint %.2f ms, scale %.2f ms, encode %.2f ms (p95 %.2f); "
        "total %.2f ms; %.0f bytes/frame\n",
        width, sg.mean, sg.p95, sp.mean, ss.mean, se.mean, se.p95, sg.mean + sp.mean + ss.mean + se.mean, sb.mean);
  }
}

void sustained(const std::string& display, pid_t server, int width, int fps, double seconds) {
  Platform p = makeX11Platform(display.c_str());
  ScreenCapture::Services s{p.frames, p.display, p.clock, nullptr};
  auto capture = std::make_unique<ScreenCapture>(s);
  std::mutex m;
  std::vector<double> latency, bytes;
  capture->setJpegObserver([&](const ScreenCapture::StoredFrame& f) {
    std::lock_guard lk(m);
    latency.push_back((f.storedUptime - f.sample.captureUptime) * 1000);
    bytes.push_back(double(f.jpeg->size()));
  });
  capture->startCapture(p.display->mainDisplay(), CaptureMedia::jpeg, width, fps, 0.62);
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    while (!done) {
      capture->takeJpeg();
      std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / fps));
    }
  });
  // The first second settles the start; the figures are of what follows.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard lk(m);
    latency.clear();
    bytes.clear();
  }
  const double cpu0 = threadCpu("lk-capture"), srv0 = processCpu(server);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::vector<double> lat, b;
  {
    std::lock_guard lk(m);
    lat = latency;
    b = bytes;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = threadCpu("lk-capture") - cpu0, srv = processCpu(server) - srv0;
  done = true;
  viewer.join();
  capture->stopCapture();
  auto snap = capture->snapshot();
  capture.reset();
  const double frames = double(lat.size());
  auto sl = stats(lat), sb = stats(b);
  std::printf(
      "  width %4d at %2d fps: %.1f frames/s; capture-to-JPEG %.2f ms mean, %.2f ms p95; CPU per frame %.2f ms "
      "capture thread, %.2f ms X server (incl. the painter's drawing); %.0f bytes/frame%s\n",
      width, fps, frames / elapsed, sl.mean, sl.p95, frames ? cpu * 1000 / frames : 0,
      frames ? srv * 1000 / frames : 0, sb.mean, snap.error ? (" [" + *snap.error + "]").c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int fps = argc > 2 ? std::atoi(argv[2]) : 60;
  lk::test::Xvfb x("1920x1080x24");
  if (!x.running()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", x.error().c_str());
    return 1;
  }
  // The engine's "[LK]" lines stay out of the figures.
  std::freopen("/dev/null", "w", stderr);
  const pid_t server = xvfbPid(x.display());
  Painter painter(x.display());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("capture_bench on %s, 1920x1080x24, whole screen changing, JPEG quality 0.62, %u cores\n",
              x.display().c_str(), std::thread::hardware_concurrency());
  steps(x.display());
  std::printf("sustained, %.0f s each:\n", seconds);
  for (int width : {1920, 1280}) sustained(x.display(), server, width, fps, seconds);
  sustained(x.display(), server, 1920, 30, seconds);
  return 0;
}
