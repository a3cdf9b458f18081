// hevc-packets: encodes N moving test pictures with the engine's HEVC encoder over x265
// and writes each video packet as it would go to the host into DIR/packet-K.bin (K from
// 1), so tests can replay real packets without a screen.
//
//   hevc-packets WIDTH HEIGHT FPS N DIR
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/platform/x265/x265_backend.hpp"
#include "desktop/video/hevc_encoder.hpp"

using namespace larkspire::desktop;

namespace {

PixelBuffer picture(int w, int h, int index) {
  auto mem = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = mem->data() + (std::size_t(y) * w + x) * 4;
      p[0] = std::uint8_t(x * 4 + index * 9), p[1] = std::uint8_t(y * 3), p[2] = std::uint8_t((x ^ y) + index), p[3] = 255;
    }
  PixelBuffer b;
  b.format = PixelFormat::bgrx;
  b.width = w, b.height = h;
  b.planes = {mem->data(), nullptr, nullptr};
  b.strides = {w * 4, 0, 0};
  b.owner = mem;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: hevc-packets WIDTH HEIGHT FPS N DIR\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), fps = std::atoi(argv[3]), n = std::atoi(argv[4]);
  const std::string dir = argv[5];
  // The capture queue of this program is its main thread, which runs what was posted.
  std::mutex m;
  std::deque<std::function<void()>> posted;
  QueuePost post = [&](std::function<void()> task) {
    std::lock_guard lk(m);
    posted.push_back(std::move(task));
  };
  auto runPosted = [&] {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lk(m);
      tasks.swap(posted);
    }
    for (auto& t : tasks) t();
    return !tasks.empty();
  };
  auto backend = x265::makeX265Backend();
  auto created = HEVCEncoder::create(w, h, fps, post, *backend, systemClock());
  if (!created) {
    std::fprintf(stderr, "hevc-packets: %s\n", created.error().c_str());
    return 1;
  }
  auto& encoder = *created.value();
  int written = 0;
  for (int i = 0; written < n && i < n * 4; ++i) {
    encoder.submitFrame(picture(w, h, i));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (encoder.inFlight() > 0 && std::chrono::steady_clock::now() < deadline)
      if (!runPosted()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (auto p = encoder.takePacket(); !p.empty() && written < n; p = encoder.takePacket()) {
      std::ofstream out(dir + "/packet-" + std::to_string(++written) + ".bin", std::ios::binary);
      out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
      if (!out) {
        std::fprintf(stderr, "hevc-packets: cannot write into %s\n", dir.c_str());
        return 1;
      }
    }
    if (auto failure = encoder.encoderHealth().failure) {
      std::fprintf(stderr, "hevc-packets: %s\n", failure->c_str());
      return 1;
    }
  }
  encoder.closeEncoder();
  return written == n ? 0 : 1;
}
