// The X11 platform and desktop-cli against an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "desktop/platform/platform.hpp"
#include "kit/json.hpp"
#include "process.hpp"
#include "xvfb.hpp"

namespace {

using lk::test::runProgram;
using lk::test::Xvfb;
using kit::json::Json;

Json lastJson(const std::string& out) {
  auto end = out.find_last_not_of('\n');
  auto start = out.rfind('\n', end);
  return kit::json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1));
}

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    v.push_back(out.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return v;
}

class DesktopCli : public ::testing::Test {
 protected:
  void SetUp() override { LK_REQUIRE_XVFB(x_); }
  lk::test::RunResult cli(const std::vector<std::string>& args) {
    return runProgram(DESKTOP_CLI, args, {{"DISPLAY", x_.display()}});
  }
  Xvfb x_{"1280x720x24"};
};

TEST_F(DesktopCli, UnsupportedTypeIsLoggedAndRefused) {
  auto r = cli({"--lang", "en", R"({"type":"ping"})"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"error\":\"Unsupported desktop request\"}\n");
  EXPECT_NE(r.err.find("[LK] handle type=ping fmt=-"), std::string::npos) << r.err;
}

TEST_F(DesktopCli, BeginNeedsSharingAndAKnownFormat) {
  EXPECT_EQ(cli({R"({"type":"begin"})"}).out, "{\"error\":\"共享已停止\"}\n");
  auto r = cli({"--share", "30,1920,0.62", "--lang", "en", R"({"type":"begin","format":"png"})"});
  EXPECT_EQ(r.out, "{\"error\":\"Unsupported frame format\"}\n");
  EXPECT_NE(r.err.find("[LK] handle type=begin fmt=png"), std::string::npos) << r.err;
}

TEST_F(DesktopCli, StatusDescribesTheServer) {
  auto r = cli({"--share", "30,1920,0.62", R"({"type":"status"})"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json s = lastJson(r.out);
  EXPECT_EQ(s["capture"], true);
  EXPECT_EQ(s["input"], true);
  EXPECT_EQ(s["control"], false);
  EXPECT_EQ(s["displayWidth"], 1280);
  EXPECT_EQ(s["displayHeight"], 720);
  EXPECT_EQ(s["media"], "jpeg");
  EXPECT_EQ(s["bitrate"], 0);
  EXPECT_EQ(s["language"], "zh");
  EXPECT_EQ(s["format"], "auto");
  EXPECT_EQ(s["ready"], false);
  const Json& t = s["backendTimings"];
  ASSERT_TRUE(t.is_object());
  std::set<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"counts", "lastMs", "maxMs", "permissionCheckMs", "injectionMs", "lockWaitMs",
                                         "maxLockWaitMs"}));
}

TEST_F(DesktopCli, ControlTakesOnlyABooleanAndFramesWaitForCapture) {
  auto r = cli({R"({"type":"control","enabled":"yes"})", R"({"type":"frame"})", R"({"type":"release"})"});
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{R"({"enabled":false,"ok":true})", "<empty>", R"({"ok":true})"}));
}

TEST(DesktopCliWithoutDisplay, ReportsNoCaptureAndNoInput) {
  auto r = runProgram(DESKTOP_CLI, {R"({"type":"status"})", R"({"type":"frame"})"}, {{"DISPLAY", std::nullopt}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 2u);
  Json s = kit::json::parse(l[0]);
  EXPECT_EQ(s["capture"], false);
  EXPECT_EQ(s["input"], false);
  EXPECT_EQ(s["displayWidth"], 0);
  EXPECT_EQ(l[1], "<empty>");
}

TEST(X11Probe, SeesTheMonitorAndSurvivesTheServersDeath) {
  Xvfb x("1024x768x24");
  LK_REQUIRE_XVFB(x);
  auto p = larkspire::desktop::makeX11Platform(x.display().c_str());
  auto& probe = *p.display;
  EXPECT_TRUE(probe.captureAllowed());
  EXPECT_TRUE(probe.inputTrusted());
  auto all = probe.displays();
  ASSERT_EQ(all.size(), 1u);
  auto main = probe.mainDisplay();
  EXPECT_EQ(all[0].id, main);
  EXPECT_NE(main, 0u);
  EXPECT_FALSE(all[0].name.empty());
  EXPECT_TRUE(probe.online(main));
  EXPECT_FALSE(probe.online(main + 12345));
  EXPECT_FALSE(probe.asleep(main));
  auto b = probe.bounds(main);
  EXPECT_EQ(b.width, 1024);
  EXPECT_EQ(b.height, 768);
  EXPECT_EQ(probe.pixelWidth(main), 1024);
  auto session = probe.session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->onConsole);
  EXPECT_FALSE(session->locked);

  x.kill();
  EXPECT_FALSE(probe.captureAllowed());
  EXPECT_FALSE(probe.online(main));
  EXPECT_TRUE(probe.bounds(main).width == 0);
  EXPECT_FALSE(probe.session());
}

}  // namespace
