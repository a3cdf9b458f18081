// The capture on a real X server: an Xvfb of the test's own, painted with xsetroot,
// pointer moved with xdotool, screen saver switched with xset, and killed mid-capture.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/app_settings.hpp"
#include "desktop/backend.hpp"
#include "desktop/capture/jpeg_timing_comment.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/texts.hpp"
#include "kit/json.hpp"
#include "process.hpp"
#include "xvfb.hpp"

namespace {

using namespace larkspire::desktop;
using kit::json::Json;
using lk::test::runProgram;
using lk::test::Xvfb;

std::string tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

#define LK_REQUIRE_TOOL(var, name)                                              \
  const std::string var = tool(name);                                          \
  if (var.empty()) {                                                           \
    if (::lk::test::inCi()) FAIL() << name << " is not installed";             \
    GTEST_SKIP() << name << " is not installed";                               \
  }

bool waitFor(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

Image decode(const std::string& jpeg) {
  Image img;
  tjhandle h = tjInitDecompress();
  auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h, p, jpeg.size(), &img.width, &img.height, &sub, &space) == 0) {
    img.rgb.resize(std::size_t(img.width) * img.height * 3);
    if (tjDecompress2(h, p, jpeg.size(), img.rgb.data(), img.width, 0, img.height, TJPF_RGB, 0) != 0) img.rgb.clear();
  }
  tjDestroy(h);
  return img;
}

bool near(const std::uint8_t* px, int r, int g, int b, int tolerance = 24) {
  return std::abs(px[0] - r) <= tolerance && std::abs(px[1] - g) <= tolerance && std::abs(px[2] - b) <= tolerance;
}

std::uint64_t captureTime(const std::string& jpeg) {
  auto c = JpegTimingComment::read({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()});
  return c ? c->captureMillis : 0;
}

std::uint64_t nowMillis() {
  using namespace std::chrono;
  return std::uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_REQUIRE_XVFB(x_);
    larkspire::app_settings::setLanguage(larkspire::app_settings::Language::en);
  }
  void TearDown() override {
    backend_.reset();
    larkspire::app_settings::setLanguage(larkspire::app_settings::Language::zh);
  }
  lk::test::RunResult x(const std::string& path, const std::vector<std::string>& args) {
    auto r = runProgram(path, args, {{"DISPLAY", x_.display()}});
    EXPECT_EQ(r.status, 0) << path << " " << r.err;
    return r;
  }
  void share(int maxWidth) {
    Platform p = makeX11Platform(x_.display().c_str());
    auto capture = makeScreenCapture(p);
    backend_ = std::make_unique<DesktopBackend>(std::move(p), std::move(capture));
    backend_->startSharing(backend_->platform().display->mainDisplay(), maxWidth, 0.62, 30);
    ASSERT_EQ(ask(R"({"type":"begin"})"), R"({"ok":true})");
    ASSERT_TRUE(waitFor([&] { return status().value("ready", false); }, 20)) << status().dump();
  }
  std::string ask(const std::string& request) {
    return backend_->handleRequest({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}).str();
  }
  std::string frame() { return ask(R"({"type":"frame"})"); }
  Json status() { return kit::json::parse(ask(R"({"type":"status"})")); }

  Xvfb x_{"1280x720x24"};
  std::unique_ptr<DesktopBackend> backend_;
};

TEST_F(X11Capture, DesktopCliSavesTheScaledScreenWithItsCaptureTime) {
  LK_REQUIRE_TOOL(xsetroot, "xsetroot");
  LK_REQUIRE_TOOL(xdotool, "xdotool");
  x(xsetroot, {"-solid", "#ff0000"});
  x(xdotool, {"mousemove", "0", "0"});  // the cursor away from the centre
  const std::string file = ::testing::TempDir() + "capture_cli_" + std::to_string(getpid()) + ".jpg";
  const std::uint64_t before = nowMillis();
  auto r = runProgram(DESKTOP_CLI,
                      {"--share", "30,640,0.62", R"({"type":"begin"})", "@wait-ready=5", R"({"type":"frame"})",
                       "@save=" + file},
                      {{"DISPLAY", x_.display()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[LK] capture starting: media=jpeg 640x360 ticket=1"), std::string::npos) << r.err;
  std::ifstream in(file, std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(jpeg.size(), 18u);
  EXPECT_EQ(jpeg.substr(0, 10), std::string("\xFF\xD8\xFF\xFE\x00\x0EQVRT", 10));
  const std::uint64_t t = captureTime(jpeg);
  EXPECT_GE(t + 5000, before);
  EXPECT_LE(t, nowMillis() + 5000);
  Image img = decode(jpeg);
  ASSERT_EQ(img.width, 640);
  ASSERT_EQ(img.height, 360);
  ASSERT_FALSE(img.rgb.empty());
  EXPECT_TRUE(near(img.at(320, 180), 255, 0, 0)) << int(img.at(320, 180)[0]) << "," << int(img.at(320, 180)[1]);

  // djpeg, a decoder of its own, reads it as well.
  if (std::string djpeg = tool("djpeg"); !djpeg.empty()) {
    auto d = runProgram(djpeg, {"-ppm", "-outfile", "/dev/null", file});
    EXPECT_EQ(d.status, 0) << d.err;
  }
  std::remove(file.c_str());
}

TEST_F(X11Capture, AStaticScreenKeepsOneJpegAndChangesAndTheCursorShow) {
  LK_REQUIRE_TOOL(xsetroot, "xsetroot");
  LK_REQUIRE_TOOL(xdotool, "xdotool");
  x(xsetroot, {"-solid", "#0000ff"});
  x(xdotool, {"mousemove", "1200", "700"});
  share(1280);

  const std::string first = frame();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frame(), first) << "a static screen keeps its JPEG and its capture time";
  Image img = decode(first);
  ASSERT_EQ(img.width, 1280);
  ASSERT_EQ(img.height, 720);
  EXPECT_TRUE(near(img.at(640, 360), 0, 0, 255));

  x(xsetroot, {"-solid", "#00ff00"});
  std::string changed;
  ASSERT_TRUE(waitFor([&] {
    changed = frame();
    return captureTime(changed) > captureTime(first) && near(decode(changed).at(640, 360), 0, 255, 0);
  }, 20)) << "the new colour never came";
  // The once-a-second full read of the still screen finds the same pixels.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string settled = frame();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(frame(), settled) << "a read that found nothing new replaced the JPEG";

  // The cursor makes no damage; the pointer's move alone brings a frame with it drawn.
  auto cursorAt = [](const Image& im, int cx, int cy) {
    for (int y = cy - 8; y <= cy + 8; ++y)
      for (int x = cx - 8; x <= cx + 8; ++x)
        if (!near(im.at(x, y), 0, 255, 0, 60)) return true;
    return false;
  };
  EXPECT_FALSE(cursorAt(decode(changed), 200, 200));
  x(xdotool, {"mousemove", "200", "200"});
  ASSERT_TRUE(waitFor([&] { return cursorAt(decode(frame()), 200, 200); }, 20)) << "no cursor at the pointer";
}

TEST_F(X11Capture, TheScreenSaverPausesTheCapture) {
  LK_REQUIRE_TOOL(xset, "xset");
  share(640);
  x(xset, {"s", "activate"});
  ASSERT_TRUE(waitFor([&] { return status().value("message", "") == say(Text::screenPaused); }, 20))
      << status().dump();
  EXPECT_EQ(frame(), "");
  EXPECT_EQ(status()["ready"], false);
  x(xset, {"s", "reset"});
  ASSERT_TRUE(waitFor([&] { return status().value("ready", false); }, 20)) << status().dump();
  EXPECT_FALSE(status().contains("message"));
  EXPECT_FALSE(frame().empty());
}

TEST_F(X11Capture, AMonitorThatGoesAwayStopsTheStream) {
  LK_REQUIRE_TOOL(xrandr, "xrandr");
  x(xrandr, {"--setmonitor", "lktest", "640/170x360/127+640+0", "none"});
  Platform p = makeX11Platform(x_.display().c_str());
  DisplayId id = 0;
  for (const auto& d : p.display->displays())
    if (d.name == "lktest") id = d.id;
  ASSERT_NE(id, 0u) << "the added monitor is not listed";
  auto capture = makeScreenCapture(p);
  backend_ = std::make_unique<DesktopBackend>(std::move(p), std::move(capture));
  backend_->startSharing(id, 1920, 0.62, 30);
  ASSERT_EQ(ask(R"({"type":"begin"})"), R"({"ok":true})");
  ASSERT_TRUE(waitFor([&] { return status().value("ready", false); }, 20)) << status().dump();
  Image img = decode(frame());
  EXPECT_EQ(img.width, 640);
  EXPECT_EQ(img.height, 360);

  x(xrandr, {"--delmonitor", "lktest"});
  ASSERT_TRUE(waitFor([&] { return status().contains("message"); }, 20)) << status().dump();
  EXPECT_EQ(status()["message"], say(Text::captureStoppedPrefix) + say(Text::displayGone));
  EXPECT_EQ(frame(), "");
}

TEST_F(X11Capture, ALostServerStopsTheStreamAndSaysSo) {
  share(640);
  x_.kill();
  const std::string prefix = say(Text::captureStoppedPrefix);
  ASSERT_TRUE(waitFor([&] { return status().value("message", "").rfind(prefix, 0) == 0; }, 20)) << status().dump();
  Json s = status();
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["capture"], false);
  EXPECT_EQ(s["message"], prefix + say(Text::windowSystemLost));
  EXPECT_EQ(frame(), "");
}

}  // namespace
