// The dispatcher on the fake platform: the states an X server cannot show.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "desktop/app_settings.hpp"
#include "desktop/backend.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/log.hpp"
#include "desktop/texts.hpp"
#include "kit/json.hpp"

namespace {

using namespace larkspire::desktop;
using larkspire::app_settings::Language;
using kit::json::Json;

const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0E, 'Q', 'V', 'R', 'T', 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xD9};

class Backend : public ::testing::Test {
 public:
  void SetUp() override {
    fp = fake::FakePlatform{};
    larkspire::app_settings::setLanguage(Language::zh);
    larkspire::app_settings::setEncoding(larkspire::app_settings::Encoding::autoSelect);
    auto c = std::make_unique<fake::FakeCapture>();
    cap = c.get();
    backend = std::make_unique<DesktopBackend>(fp.platform(), std::move(c));
  }
  void TearDown() override { larkspire::app_settings::setLanguage(Language::zh); }

  std::string ask(const std::string& request) {
    return backend->handleRequest({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}).str();
  }
  Json askJson(const std::string& request) { return kit::json::parse(ask(request)); }
  std::string error(Text t) { return kit::json::dump({{"error", say(t)}}); }

  // Sharing, a frame stored and control switched on.
  void controlOn() {
    backend->startSharing(1, 1920, 0.62, 30);
    cap->setFrame(kJpeg);
    ASSERT_EQ(ask(R"({"type":"control","enabled":true})"), R"({"enabled":true,"ok":true})");
  }
  void holdInput() {
    fp.events->setCursor({10, 20});
    backend->withState([](BackendState& s) {
      s.pressedKeys = {56, 0};
      s.pressedButtons = {0};
    });
  }
  bool heldEmpty() {
    return backend->withState([](BackendState& s) { return s.pressedKeys.empty() && s.pressedButtons.empty(); });
  }
  bool control() {
    return backend->withState([](BackendState& s) { return s.controlEnabled; });
  }

  fake::FakePlatform fp;
  fake::FakeCapture* cap = nullptr;
  std::unique_ptr<DesktopBackend> backend;
};

TEST_F(Backend, EveryFixedErrorInBothLanguages) {
  struct Case {
    const char* name;
    std::function<void(Backend&)> setup;
    std::string request;
    Text text;
  };
  const std::vector<Case> cases = {
      {"not json", nullptr, "{", Text::invalidRequest},
      {"not an object", nullptr, R"([{"type":"status"}])", Text::invalidRequest},
      {"type not text", nullptr, R"({"type":5})", Text::invalidRequest},
      {"unknown type", nullptr, R"({"type":"ping"})", Text::unsupportedRequest},
      {"case matters", nullptr, R"({"type":"Status"})", Text::unsupportedRequest},
      {"begin while stopped", nullptr, R"({"type":"begin"})", Text::sharingStopped},
      {"stream png", [](Backend& b) { b.backend->startSharing(1, 1920, 0.62, 30); }, R"({"type":"stream","format":"png"})",
       Text::unsupportedFormat},
      {"clipboard without control", nullptr, R"({"type":"clipboard_read"})", Text::clipboardNeedsControl},
      {"key without control", nullptr, R"({"type":"key","code":"KeyA","down":true,"repeat":false})",
       Text::controlNotEnabled},
      {"control without trust", [](Backend& b) { b.fp.display->edit([](auto& s) { s.inputTrusted = false; }); },
       R"({"type":"control","enabled":true})", Text::inputUnavailable},
      {"control without frame", [](Backend& b) { b.backend->startSharing(1, 1920, 0.62, 30); },
       R"({"type":"control","enabled":true})", Text::waitForFrame},
      {"input with the display gone",
       [](Backend& b) {
         b.controlOn();
         b.fp.display->edit([](auto& s) { s.offline = {1}; });
       },
       R"({"type":"pointer","x":0.5,"y":0.5})", Text::controlStopped},
  };
  for (Language lang : {Language::en, Language::zh}) {
    for (const auto& c : cases) {
      SetUp();
      if (c.setup) c.setup(*this);
      larkspire::app_settings::setLanguage(lang);
      std::string want = kit::json::dump({{"error", text(c.text, lang)}});
      EXPECT_EQ(ask(c.request), want) << c.name << " in " << larkspire::app_settings::languageText(lang);
    }
  }
}

TEST_F(Backend, TheTextTableHoldsBothLanguages) {
  std::size_t n = 0;
  const TextEntry* table = textTable(n);
  ASSERT_EQ(n, static_cast<std::size_t>(Text::count_));
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_GT(std::string(table[i].en).size(), 0u) << i;
    EXPECT_GT(std::string(table[i].zh).size(), 0u) << i;
    EXPECT_STRNE(table[i].en, table[i].zh) << i;
  }
  // What stops input and frames on X11, never another platform's permission.
  EXPECT_STREQ(text(Text::inputUnavailable, Language::zh), "服务端的 X 显示不支持输入控制（XTEST）");
  EXPECT_STREQ(text(Text::inputUnavailable, Language::en), "Input control (XTEST) is not available on the host's X display");
  EXPECT_STREQ(text(Text::displayNotCapturable, Language::zh), "服务端无法打开或捕获 X 显示，请在服务端检查后重新连接");
  EXPECT_STREQ(text(Text::displayNotCapturable, Language::en),
               "The host cannot open or capture its X display. Check it on the host, then reconnect");
}

TEST_F(Backend, InputWithTheDisplayOfflineReleasesHeldInputAndStopsControl) {
  controlOn();
  holdInput();
  fp.display->edit([](auto& s) { s.offline = {1}; });
  EXPECT_EQ(ask(R"({"type":"key","code":"KeyA","down":true,"repeat":false})"), error(Text::controlStopped));
  EXPECT_TRUE(heldEmpty());
  EXPECT_FALSE(control());
  // The button goes up where the pointer is, then each key with the flags still held.
  auto ev = fp.events->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], "mouse leftUp 0 (10,20) clicks=1 flags=0x20000");
  EXPECT_EQ(ev[1], "key 0 up flags=0x20000");
  EXPECT_EQ(ev[2], "key 56 up flags=0x0");
}

TEST_F(Backend, InputWhileControlIsOffKeepsHeldInput) {
  holdInput();
  EXPECT_EQ(ask(R"({"type":"key","code":"KeyA","down":false,"repeat":false})"), error(Text::controlNotEnabled));
  EXPECT_FALSE(heldEmpty());
  EXPECT_TRUE(fp.events->events().empty());
}

TEST_F(Backend, InputThatPassesTheGatesReachesTheInjector) {
  controlOn();
  EXPECT_EQ(ask(R"({"type":"scroll","dx":0,"dy":1})"), R"({"ok":true})");
  EXPECT_EQ(fp.events->events(), std::vector<std::string>{"scroll -1 0 flags=0x0"});
  EXPECT_TRUE(control());
  auto t = askJson(R"({"type":"status"})")["backendTimings"];
  EXPECT_EQ(t["counts"]["input"], 1);
}

TEST_F(Backend, StatusTurnsControlOffWhenNoFrameIsReady) {
  controlOn();
  holdInput();
  CaptureSnapshot notReady;
  notReady.error = "paused";
  cap->setSnapshot(notReady);
  Json s = askJson(R"({"type":"status"})");
  EXPECT_EQ(s["control"], false);
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["message"], "paused");
  EXPECT_FALSE(s.contains("mediaError"));
  EXPECT_FALSE(control());
  EXPECT_TRUE(heldEmpty());
}

TEST_F(Backend, StatusCarriesTheSnapshotAndTheSettings) {
  backend->startSharing(1, 1920, 0.62, 30);
  CaptureSnapshot s;
  s.active = s.ready = true;
  s.media = CaptureMedia::hevcFmp4;
  s.bitrate = 3'500'000;
  s.mediaEpoch = 1'700'000'000'123ULL;
  s.timings = std::map<std::string, double>{{"queuedPackets", 2}, {"encodeMs", 4.5}};
  s.mediaError = "HEVC 编码器未及时输出画面";
  cap->setSnapshot(s);
  larkspire::app_settings::setLanguage(Language::en);
  larkspire::app_settings::setEncoding(larkspire::app_settings::Encoding::jpeg);
  Json j = askJson(R"({"type":"status"})");
  EXPECT_EQ(j["ready"], true);
  EXPECT_EQ(j["displayWidth"], 1512);
  EXPECT_EQ(j["displayHeight"], 982);
  EXPECT_EQ(j["media"], "hevc-fmp4");
  EXPECT_EQ(j["bitrate"], 3500000);
  EXPECT_EQ(j["mediaEpoch"], 1700000000123ULL);
  EXPECT_EQ(kit::json::dump(j["mediaTimings"]), R"({"encodeMs":4.5,"queuedPackets":2})");
  EXPECT_EQ(j["mediaError"], "HEVC 编码器未及时输出画面");
  EXPECT_EQ(j["language"], "en");
  EXPECT_EQ(j["format"], "jpeg");
  EXPECT_EQ(j["encoder"], "HEVC");  // no HEVC backend on the fake platform
  // Ready only while the display is online.
  fp.display->edit([](auto& st) { st.offline = {1}; });
  EXPECT_EQ(askJson(R"({"type":"status"})")["ready"], false);
}

TEST_F(Backend, AReplyThatCannotBeWrittenFallsBackToItsLiteral) {
  CaptureSnapshot s;
  s.error = std::string("bad \xff byte");
  cap->setSnapshot(s);
  EXPECT_EQ(ask(R"({"type":"status"})"), R"({"error":"内部响应失败"})");
  larkspire::app_settings::setLanguage(Language::en);
  EXPECT_EQ(ask(R"({"type":"status"})"), R"({"error":"Internal response failed"})");
}

TEST_F(Backend, ClipboardNeedsAnUnlockedSessionOnTheConsole) {
  struct Case {
    const char* name;
    std::optional<SessionState> session;
    bool allowed;
  };
  for (const Case& c : {Case{"locked", SessionState{true, true}, false}, Case{"not on console", SessionState{false, false}, false},
                        Case{"no session", std::nullopt, false}, Case{"unlocked", SessionState{true, false}, true}}) {
    SetUp();
    controlOn();
    holdInput();
    fp.display->edit([&](auto& s) { s.session = c.session; });
    std::string r = ask(R"({"type":"clipboard_read"})");
    if (c.allowed) {
      // The desktop clipboard answered (it has no store to read on this platform).
      EXPECT_EQ(r, R"({"error":"Mac 剪贴板中没有可读取的文字或图片"})") << c.name;
      EXPECT_TRUE(control()) << c.name;
      EXPECT_FALSE(heldEmpty()) << c.name;
    } else {
      EXPECT_EQ(r, error(Text::clipboardNeedsControl)) << c.name;
      EXPECT_FALSE(control()) << c.name;
      EXPECT_TRUE(heldEmpty()) << c.name;
    }
  }
}

TEST_F(Backend, BeginPicksTheMediaAndAlwaysEndsControl) {
  controlOn();
  holdInput();
  EXPECT_EQ(ask(R"({"type":"begin","format":5})"), R"({"ok":true})");
  EXPECT_FALSE(control());
  EXPECT_TRUE(heldEmpty());
  EXPECT_EQ(ask(R"({"type":"stream","format":"hevc-fmp4"})"), R"({"ok":true})");
  EXPECT_EQ(ask(R"({"type":"begin","format":"png"})"), error(Text::unsupportedFormat));
  auto starts = cap->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].media, CaptureMedia::jpeg);
  EXPECT_EQ(starts[1].media, CaptureMedia::hevcFmp4);
  EXPECT_EQ(starts[1].display, 1u);
  EXPECT_EQ(starts[1].maxWidth, 1920);
  EXPECT_EQ(starts[1].fps, 30);
  EXPECT_DOUBLE_EQ(starts[1].quality, 0.62);

  backend->stopSharing();
  EXPECT_EQ(ask(R"({"type":"begin"})"), error(Text::sharingStopped));
  EXPECT_EQ(cap->starts().size(), 2u);
}

TEST_F(Backend, ReleaseKeepsControlAndEndStopsIt) {
  controlOn();
  holdInput();
  EXPECT_EQ(ask(R"({"type":"release"})"), R"({"ok":true})");
  EXPECT_TRUE(control());
  EXPECT_TRUE(heldEmpty());
  int stops = cap->stops();
  EXPECT_EQ(ask(R"({"type":"end"})"), R"({"ok":true})");
  EXPECT_FALSE(control());
  EXPECT_EQ(cap->stops(), stops + 1);
}

TEST_F(Backend, ControlWithAnythingButTrueSwitchesOff) {
  for (const char* req : {R"({"type":"control","enabled":"yes"})", R"({"type":"control"})",
                          R"({"type":"control","enabled":false})", R"({"type":"control","enabled":1})"}) {
    controlOn();
    holdInput();
    EXPECT_EQ(ask(req), R"({"enabled":false,"ok":true})") << req;
    EXPECT_FALSE(control()) << req;
    EXPECT_TRUE(heldEmpty()) << req;
  }
}

TEST_F(Backend, RefusedTrustKeepsHeldInput) {
  controlOn();
  holdInput();
  fp.display->edit([](auto& s) { s.inputTrusted = false; });
  EXPECT_EQ(ask(R"({"type":"control","enabled":true})"), error(Text::inputUnavailable));
  EXPECT_FALSE(control());
  EXPECT_FALSE(heldEmpty());
}

TEST_F(Backend, FramesAndPacketsComeFromTheCapture) {
  EXPECT_EQ(ask(R"({"type":"frame"})"), "");  // nothing stored
  cap->setFrame(kJpeg);
  cap->queuePacket({1, 2, 3});
  EXPECT_EQ(ask(R"({"type":"frame"})"), std::string(kJpeg.begin(), kJpeg.end()));
  EXPECT_EQ(ask(R"({"type":"video_packet"})"), std::string("\x01\x02\x03"));
  EXPECT_EQ(ask(R"({"type":"video_packet"})"), "");
  // Without the permission nothing is returned and control ends.
  controlOn();
  holdInput();
  fp.display->edit([](auto& s) { s.captureAllowed = false; });
  EXPECT_EQ(ask(R"({"type":"frame"})"), "");
  EXPECT_FALSE(control());
  EXPECT_TRUE(heldEmpty());
}

TEST_F(Backend, TimingsByCategoryIncludeTheWaitForTheLock) {
  ask(R"({"type":"ping"})");
  ask(R"({"type":"frame"})");
  ask(R"({"type":"video_packet"})");
  ask("not json");  // refused before the lock: no timing
  Json t = askJson(R"({"type":"status"})")["backendTimings"];
  EXPECT_EQ(kit::json::dump(t["counts"]), R"({"media":2,"other":1})");
  EXPECT_EQ(kit::json::dump(t["lastMs"]), R"({"media":0,"other":0})");

}

// Every read of the uptime moves it on by 100 ms.
class SteppingClock final : public Clock {
 public:
  double uptimeSeconds() const override { return t_ += 0.1; }
  std::uint64_t wallMillis() const override { return 0; }

 private:
  mutable double t_ = 0;
};

TEST_F(Backend, TheRequestDurationCountsFromBeforeTheLock) {
  Platform p = fp.platform();
  p.clock = std::make_shared<SteppingClock>();
  DesktopBackend b(p, std::make_unique<fake::FakeCapture>());
  std::string release = R"({"type":"release"})";
  b.handleRequest({reinterpret_cast<const std::uint8_t*>(release.data()), release.size()});
  b.withState([](BackendState& s) {
    // Reads: arrival, lock taken (one step of waiting), end of the request.
    EXPECT_NEAR(s.lastLockWaitMs, 100, 1e-6);
    EXPECT_NEAR(s.maxLockWaitMs, 100, 1e-6);
    EXPECT_NEAR(s.performanceLast["other"], 200, 1e-6);
    EXPECT_NEAR(s.performanceMax["other"], 200, 1e-6);
    EXPECT_EQ(s.performanceCounts["other"], 1);
  });
}

TEST_F(Backend, OnlyControlFlowTypesAreLogged) {
  std::vector<std::string> seen;
  std::mutex m;
  auto old = setLogHook([&](std::string_view l) {
    std::lock_guard lk(m);
    seen.emplace_back(l);
  });
  backend->startSharing(1, 1920, 0.62, 30);
  for (const char* r : {R"({"type":"status"})", R"({"type":"frame"})", R"({"type":"key"})", R"({"type":"clipboard_write"})",
                        R"({"type":"begin","format":"png"})", R"({"type":"stream"})", R"({"type":"end"})",
                        R"({"type":"release"})", R"({"type":"control"})", R"({"type":"ping\nx"})"})
    ask(r);
  setLogHook(old);
  EXPECT_EQ(seen, (std::vector<std::string>{"[LK] handle type=begin fmt=png", "[LK] handle type=stream fmt=-",
                                            "[LK] handle type=end fmt=-", "[LK] handle type=release fmt=-",
                                            "[LK] handle type=control fmt=-", "[LK] handle type=ping\\x0ax fmt=-"}));
}

TEST_F(Backend, TheShellClampsTheShare) {
  struct Case {
    int width;
    double quality;
    int fps;
    int wantWidth;
    double wantQuality;
    int wantFps;
  };
  for (const Case& c : {Case{100, 0.1, 0, 640, 0.3, 1}, Case{5000, 1.5, 120, 3840, 0.9, 60},
                        Case{1920, 0.62, 30, 1920, 0.62, 30}}) {
    holdInput();
    backend->withState([](BackendState& s) { s.controlEnabled = true; });
    backend->startSharing(7, c.width, c.quality, c.fps);
    backend->withState([&](BackendState& s) {
      EXPECT_EQ(s.displayID, 7u);
      EXPECT_EQ(s.maxWidth, c.wantWidth);
      EXPECT_DOUBLE_EQ(s.jpegQuality, c.wantQuality);
      EXPECT_EQ(s.fps, c.wantFps);
      EXPECT_TRUE(s.sharing);
      EXPECT_FALSE(s.controlEnabled);
      EXPECT_TRUE(s.pressedKeys.empty());
    });
  }
  int stops = cap->stops();
  backend->stopSharing();
  EXPECT_EQ(cap->stops(), stops + 1);
  backend->withState([](BackendState& s) { EXPECT_FALSE(s.sharing); });
}

}  // namespace
