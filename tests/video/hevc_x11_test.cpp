// HEVC from a real X server: an Xvfb of the test's own whose root window changes colour,
// captured, encoded with x265, read back by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop/backend.hpp"
#include "desktop/platform/platform.hpp"
#include "kit/json.hpp"
#include "media_packet.hpp"
#include "process.hpp"
#include "xvfb.hpp"

namespace {

using namespace larkspire::desktop;
using kit::json::Json;
using lk::test::runProgram;

// Repaints the root window a few times a second while it lives.
class Repainter {
 public:
  explicit Repainter(std::string display)
      : thread_([this, d = std::move(display)] {
          const char* colors[] = {"#c03030", "#30a040", "#3050c0", "#d0c020"};
          for (int i = 0; !stop_; ++i) {
            runProgram("/usr/bin/xsetroot", {"-solid", colors[i % 4]}, {{"DISPLAY", d}});
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
          }
        }) {}
  ~Repainter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void expectHevcStatus(const Json& s, int fps) {
  EXPECT_EQ(s.value("media", ""), "hevc-fmp4") << s.dump();
  EXPECT_EQ(s.value("bitrate", 0), 3'500'000);
  ASSERT_TRUE(s.contains("mediaEpoch"));
  EXPECT_TRUE(s["mediaEpoch"].is_number_unsigned());
  ASSERT_TRUE(s.contains("mediaTimings"));
  EXPECT_EQ(s["mediaTimings"].size(), 16u);
  for (const char* k : {"encodeMs", "queueMs", "oldestQueuedMs", "maxTakeGapMs", "maxQueuedPackets", "queueCapacity",
                        "resyncPending", "queuedPackets", "outputFrames", "resyncs", "queueOverflows", "skippedInputs",
                        "inputIOSurface", "inputNV12", "encodedBytes", "maxPacketBytes"})
    EXPECT_TRUE(s["mediaTimings"].contains(k)) << k;
  EXPECT_EQ(s["mediaTimings"].value("queueCapacity", 0.0), fps);
  EXPECT_FALSE(s.contains("mediaError")) << s.dump();
}

}  // namespace

TEST(HevcX11, SixtyPacketsMakeAStreamFfmpegReads) {
  lk::test::Xvfb x("1280x720x24");
  LK_REQUIRE_XVFB(x);
  Repainter paint(x.display());
  const std::string file = ::testing::TempDir() + "hevc_x11_v.mp4";
  auto r = runProgram(DESKTOP_CLI,
                      {"--share", "30,1280,0.62", R"({"type":"begin","format":"hevc-fmp4"})", "@wait-ready=10",
                       R"({"type":"status"})", "@collect-video=60," + file, R"({"type":"status"})"},
                      {{"DISPLAY", x.display()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], R"({"ok":true})");
  for (int i : {1, 2}) {
    Json s = kit::json::parse(lines[std::size_t(i)]);
    expectHevcStatus(s, 30);
    EXPECT_EQ(s.value("encoder", ""), "x265 · 软件 HEVC");
    EXPECT_TRUE(s.value("ready", false));
  }

  auto probe = runProgram("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                               "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                               "-of", "csv=p=0", file});
  EXPECT_EQ(probe.status, 0) << probe.err;
  // The last status tells whether the engine started its stream again while it was collected.
  EXPECT_EQ(probe.out, "hevc,1280,720,60\n") << probe.err << lines[2];
  auto decode = runProgram("/usr/bin/ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
  EXPECT_EQ(decode.status, 0) << decode.err;
  EXPECT_EQ(decode.err, "");
  std::remove(file.c_str());
}

// The engine in this process: every packet of a running stream passes the host's check,
// the first is a reset, and the encoder's frame size is the capture size.
TEST(HevcX11, EveryPacketOfTheEnginePassesTheHostCheck) {
  lk::test::Xvfb x("1024x768x24");
  LK_REQUIRE_XVFB(x);
  Repainter paint(x.display());
  Platform p = makeX11Platform(x.display().c_str());
  auto capture = makeScreenCapture(p);
  DesktopBackend backend(std::move(p), std::move(capture));
  backend.startSharing(backend.platform().display->mainDisplay(), 800, 0.62, 20);
  auto ask = [&](const std::string& req) {
    return backend.handleRequest({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  };
  ASSERT_EQ(ask(R"({"type":"begin","format":"hevc-fmp4"})").str(), R"({"ok":true})");
  int got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got < 30 && std::chrono::steady_clock::now() < deadline) {
    auto reply = ask(R"({"type":"video_packet"})");
    auto bytes = reply.data();
    if (bytes.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto checked = lk::parse_packet(bytes);
    ASSERT_TRUE(checked) << got << ": " << checked.error();
    EXPECT_EQ(checked->header.reset, got == 0);
    EXPECT_EQ(checked->header.width, 800);
    EXPECT_EQ(checked->header.height, 600);
    EXPECT_EQ(checked->header.fps, 20);
    ++got;
  }
  EXPECT_EQ(got, 30);
  expectHevcStatus(kit::json::parse(ask(R"({"type":"status"})").str()), 20);
  ASSERT_EQ(ask(R"({"type":"end"})").str(), R"({"ok":true})");
  EXPECT_TRUE(ask(R"({"type":"video_packet"})").data().empty());
}
