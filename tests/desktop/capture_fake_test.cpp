// The screen capture's state machine on the fake platform and a scripted frame source:
// start tickets, the size rule, the JPEG path, paused and stopped streams, the failures
// of a start, and HEVC media against a stand-in encoder.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_settings.hpp"
#include "desktop/backend.hpp"
#include "desktop/capture/jpeg_timing_comment.hpp"
#include "desktop/capture/screen_capture.hpp"
#include "desktop/capture/size_rule.hpp"
#include "desktop/platform/fake/fake_frame_source.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/log.hpp"
#include "desktop/texts.hpp"
#include "kit/json.hpp"

namespace {

using namespace larkspire::desktop;
using larkspire::app_settings::Language;
using kit::json::Json;

bool waitFor(const std::function<bool()>& done, double seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

Decoded decode(std::span<const std::uint8_t> jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space) == 0) {
    d.rgb.resize(std::size_t(d.width) * d.height * 3);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0) d.rgb.clear();
  }
  tjDestroy(h);
  return d;
}

// An encoder that counts what the capture does with it.
class CountingEncoder final : public VideoEncoder {
 public:
  void submitFrame(const PixelBuffer& f) override {
    submits++;
    lastFormat = f.format;
  }
  void pauseInput() override { pauses++; }
  void closeEncoder() override { closes++; }
  Bytes takePacket() override { return {1, 2, 3}; }
  EncoderHealth encoderHealth() override { return {healthy.load(), std::nullopt}; }
  std::map<std::string, double> encoderStatistics() override { return {{"outputFrames", 7}}; }
  std::optional<std::uint64_t> mediaEpoch() override { return 42; }

  std::atomic<int> submits{0}, pauses{0}, closes{0};
  std::atomic<bool> healthy{true};
  std::atomic<PixelFormat> lastFormat{PixelFormat::bgrx};
};

class Capture : public ::testing::Test {
 public:
  void SetUp() override {
    larkspire::app_settings::setLanguage(Language::zh);
    setLogHook([this](std::string_view line) {
      std::lock_guard lk(logMutex);
      logs.emplace_back(line);
    });
    Platform p = fp.platform();
    p.frames = frames;
    ScreenCapture::Services s{frames, fp.display, fp.clock, [this](int w, int h, int fps, std::shared_ptr<SerialQueue>)
                                                               -> kit::Result<std::shared_ptr<VideoEncoder>> {
                                encoderSizes.push_back({w, h});
                                encoderFps = fps;
                                if (!encoder) return kit::fail("HEVC 硬件编码器不可用（-12902）");
                                return std::shared_ptr<VideoEncoder>(encoder);
                              }};
    auto c = std::make_unique<ScreenCapture>(std::move(s));
    capture = c.get();
    backend = std::make_unique<DesktopBackend>(p, std::move(c));
    backend->startSharing(1, 1920, 0.62, 30);
  }
  void TearDown() override {
    backend.reset();
    setLogHook(nullptr);
    larkspire::app_settings::setLanguage(Language::zh);
  }

  std::string ask(const std::string& request) {
    return backend->handleRequest({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}).str();
  }
  Json status() { return kit::json::parse(ask(R"({"type":"status"})")); }
  // A frame request's JPEG, by the capture time in its comment (0: no JPEG).
  std::uint64_t takenCapture() {
    Reply r = backend->handleRequest({reinterpret_cast<const std::uint8_t*>(R"({"type":"frame"})"), 16});
    auto comment = JpegTimingComment::read(r.data());
    return comment ? comment->captureMillis : 0;
  }
  int logged(const std::string& prefix) {
    std::lock_guard lk(logMutex);
    int n = 0;
    for (auto& l : logs) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // "begin" and the start's two hops back onto the capture queue.
  void begin(const std::string& format = "jpeg") {
    const int ok = logged("[LK] startCapture ok");
    ASSERT_EQ(ask(R"({"type":"begin","format":")" + format + R"("})"), R"({"ok":true})");
    ASSERT_TRUE(waitFor([&] { return logged("[LK] startCapture ok") > ok; })) << "the stream never started";
  }
  void emitRed(std::uint64_t ms) {
    frames->emit(fake::FakeFrameSource::solid(64, 32, 0, 0, 255, ms));
  }

  fake::FakePlatform fp;
  std::shared_ptr<fake::FakeFrameSource> frames = std::make_shared<fake::FakeFrameSource>();
  std::shared_ptr<CountingEncoder> encoder;
  std::vector<std::pair<int, int>> encoderSizes;
  int encoderFps = 0;
  ScreenCapture* capture = nullptr;
  std::unique_ptr<DesktopBackend> backend;
  std::mutex logMutex;
  std::vector<std::string> logs;
};

TEST(CaptureSize, FollowsTheDisplaysShapeInEvenPixels) {
  struct Case {
    Rect bounds;
    int pixelWidth, maxWidth;
    FrameSize want;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1512, 982}, 3024, 1920, {1920, 1246}},  // 1247 rounded down to even
      {{0, 0, 1512, 982}, 3024, 3840, {3024, 1964}},
      {{0, 0, 1512, 982}, 3024, 1, {2, 2}},
      {{0, 0, 1512, 982}, 1, 1920, {2, 2}},
      {{0, 0, 1280, 720}, 1280, 1920, {1280, 720}},
      {{0, 0, 1000, 333}, 1000, 641, {640, 212}},  // 213.45 -> 213 -> 212
      {{0, 0, 10, 5}, 10, 3, {2, 2}},               // height 1 lifted to 2
  };
  for (const auto& c : cases) {
    auto got = captureSize(c.bounds, c.pixelWidth, c.maxWidth);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.bounds.width << "x" << c.bounds.height << " max " << c.maxWidth;
  }
  EXPECT_FALSE(captureSize({0, 0, 0, 982}, 3024, 1920));
  EXPECT_FALSE(captureSize({0, 0, 1512, -1}, 3024, 1920));
}

TEST(JpegTimingComment, IsSixteenBigEndianBytes) {
  auto b = JpegTimingComment{0x0102030405060708ULL}.bytes();
  const std::array<std::uint8_t, 16> want = {0xFF, 0xFE, 0x00, 0x0E, 'Q', 'V', 'R', 'T', 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(b, want);
}

TEST_F(Capture, TheStreamUsesTheSizeRuleAndTheMediasPixelFormat) {
  begin();
  encoder = std::make_shared<CountingEncoder>();
  backend->startSharing(1, 3840, 0.62, 24);
  begin("hevc-fmp4");
  auto cfg = frames->configs();
  ASSERT_EQ(cfg.size(), 2u);
  EXPECT_EQ(cfg[0].width, 1920);
  EXPECT_EQ(cfg[0].height, 1246);
  EXPECT_EQ(cfg[0].format, PixelFormat::bgrx);
  EXPECT_EQ(cfg[0].fps, 30);
  EXPECT_EQ(cfg[1].width, 3024);
  EXPECT_EQ(cfg[1].height, 1964);
  EXPECT_EQ(cfg[1].format, PixelFormat::i420);
  EXPECT_EQ(cfg[1].fps, 24);
  EXPECT_EQ(encoderSizes, (std::vector<std::pair<int, int>>{{3024, 1964}}));
  EXPECT_EQ(frames->runningStreams(), 1) << "the first stream was stopped by the second start";
  EXPECT_EQ(logged("[LK] capture starting: media=jpeg 1920x1246 ticket=1"), 1);
  EXPECT_EQ(logged("[LK] capture starting: media=hevc-fmp4 3024x1964 ticket=2"), 1);
}

TEST_F(Capture, OnlyTheLatestOfTwoRapidStartsTakesEffect) {
  frames->holdQueries(true);
  ASSERT_EQ(ask(R"({"type":"begin"})"), R"({"ok":true})");
  ASSERT_EQ(ask(R"({"type":"begin"})"), R"({"ok":true})");
  ASSERT_EQ(frames->heldQueries(), 2u);
  frames->releaseQueries();
  ASSERT_TRUE(waitFor([&] { return logged("[LK] startCapture ok") == 1; }));
  EXPECT_EQ(logged("[LK] capture start dropped: ticket="), 1);
  EXPECT_EQ(logged("[LK] capture start dropped: ticket=1 gen=2"), 1);
  EXPECT_EQ(frames->configs().size(), 1u);
  EXPECT_EQ(frames->runningStreams(), 1);
}

TEST_F(Capture, AStopWhileTheQueryIsOutLeavesNothingRunning) {
  frames->holdQueries(true);
  ask(R"({"type":"begin"})");
  ask(R"({"type":"end"})");
  frames->releaseQueries();
  ASSERT_TRUE(waitFor([&] { return logged("[LK] capture start dropped: ticket=1 gen=2") == 1; }));
  EXPECT_TRUE(frames->configs().empty());
  EXPECT_FALSE(status().contains("message"));
}

TEST_F(Capture, ACompleteFrameBecomesTheStoredJpegWithItsCaptureTime) {
  ASSERT_EQ(ask(R"({"type":"frame"})"), "") << "nothing before a start";
  begin();
  EXPECT_EQ(status()["ready"], false) << "no frame yet";
  emitRed(1'700'000'123'456ULL);
  EXPECT_EQ(logged("[LK] first sample: media=jpeg gen=1"), 1);

  Reply r = backend->handleRequest({reinterpret_cast<const std::uint8_t*>(R"({"type":"frame"})"), 16});
  auto jpeg = r.data();
  ASSERT_GT(jpeg.size(), 18u);
  auto comment = JpegTimingComment::read(jpeg);
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->captureMillis, 1'700'000'123'456ULL);
  // The compressor's own bytes follow the comment unchanged: its APP0 segment first.
  EXPECT_EQ(jpeg[18], 0xFF);
  EXPECT_EQ(jpeg[19], 0xE0);
  Decoded d = decode(jpeg);
  ASSERT_EQ(d.width, 64);
  ASSERT_EQ(d.height, 32);
  ASSERT_FALSE(d.rgb.empty());
  const std::uint8_t* centre = &d.rgb[(16 * 64 + 32) * 3];
  EXPECT_GT(centre[0], 240);
  EXPECT_LT(centre[1], 16);
  EXPECT_LT(centre[2], 16);

  Json s = status();
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["media"], "jpeg");
  EXPECT_EQ(s["bitrate"], 0);
  EXPECT_FALSE(s.contains("message"));

  // Idle samples change nothing: same bytes, same capture time.
  frames->emit(fake::FakeFrameSource::status(SampleStatus::idle));
  EXPECT_EQ(ask(R"({"type":"frame"})"), r.str());
  emitRed(1'700'000'124'000ULL);
  auto newer = JpegTimingComment::read(backend->handleRequest({reinterpret_cast<const std::uint8_t*>(R"({"type":"frame"})"), 16}).data());
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->captureMillis, 1'700'000'124'000ULL);
}

// Captures that nobody takes are not encoded: the first one after a take (or with nothing
// stored) is, ready for the next request; later ones wait unencoded, each replacing the
// one before, until a request encodes the newest.
TEST_F(Capture, OnlyTheCapturesThatARequestTakesAreEncoded) {
  std::atomic<int> encodes{0};
  capture->setJpegObserver([&](const ScreenCapture::StoredFrame&) { encodes++; });
  begin();
  emitRed(1);
  EXPECT_EQ(encodes, 1) << "nothing was stored: encoded at once";
  EXPECT_EQ(status()["ready"], true);
  emitRed(2);
  emitRed(3);
  EXPECT_EQ(encodes, 1) << "the stored JPEG was not taken yet";
  EXPECT_EQ(takenCapture(), 3u) << "the newest capture answers";
  EXPECT_EQ(encodes, 2);
  emitRed(4);
  EXPECT_EQ(encodes, 3) << "after a take the next capture is encoded as it arrives";
  EXPECT_EQ(takenCapture(), 4u);
  EXPECT_EQ(takenCapture(), 4u) << "nothing newer: the stored one again";
  EXPECT_EQ(encodes, 3);

  // A paused screen drops the capture that waited; the next one is encoded at once.
  emitRed(5);
  emitRed(6);
  frames->emit(fake::FakeFrameSource::status(SampleStatus::blank));
  EXPECT_EQ(ask(R"({"type":"frame"})"), "");
  emitRed(7);
  EXPECT_EQ(takenCapture(), 7u);
  EXPECT_EQ(encodes, 5) << "1, 3, 4, 5 and 7; never 2 or 6";
}

// A viewer that asks every 100 ms of a screen captured at 30 fps: after a take only the
// last capture before its next request is encoded, and that request finds it ready.
TEST_F(Capture, AViewerSlowerThanTheScreenCostsOneEncodePerPicture) {
  std::atomic<int> encodes{0};
  capture->setJpegObserver([&](const ScreenCapture::StoredFrame&) { encodes++; });
  begin();
  emitRed(1);
  EXPECT_EQ(takenCapture(), 1u);
  fp.clock->advance(0.100);
  emitRed(2);
  EXPECT_EQ(encodes, 2) << "no request period known yet: encoded at once";
  EXPECT_EQ(takenCapture(), 2u);
  for (std::uint64_t ms : {3, 4}) {
    fp.clock->advance(0.030);
    emitRed(ms);
  }
  EXPECT_EQ(encodes, 2) << "the next request is due after a later capture";
  fp.clock->advance(0.030);
  emitRed(5);
  EXPECT_EQ(encodes, 3) << "the last capture before the request";
  fp.clock->advance(0.010);
  EXPECT_EQ(takenCapture(), 5u);
  EXPECT_EQ(encodes, 3);
}

TEST_F(Capture, QualityMapsToTurboJpegsScale) {
  EXPECT_EQ(JpegEncoder::turboQuality(0.62), 62);
  EXPECT_EQ(JpegEncoder::turboQuality(0.305), 31);
  EXPECT_EQ(JpegEncoder::turboQuality(0.9), 90);
  EXPECT_EQ(JpegEncoder::turboQuality(0.0), 1);
  // A higher quality gives more bytes for the same frame.
  auto size = [&](double q) {
    backend->startSharing(1, 1920, q, 30);
    begin();
    Sample s = fake::FakeFrameSource::solid(64, 64, 0, 0, 0, 1);
    auto* px = const_cast<std::uint8_t*>(s.image->planes[0]);
    for (int i = 0; i < 64 * 64 * 4; ++i) px[i] = std::uint8_t((i * 37) ^ (i >> 7));
    frames->emit(s);
    return ask(R"({"type":"frame"})").size();
  };
  EXPECT_LT(size(0.3), size(0.9));
}

TEST_F(Capture, ABlankScreenPausesInBothLanguagesUntilTheNextCompleteFrame) {
  begin();
  emitRed(1);
  for (Language lang : {Language::zh, Language::en}) {
    larkspire::app_settings::setLanguage(lang);
    frames->emit(fake::FakeFrameSource::status(SampleStatus::blank));
    EXPECT_EQ(ask(R"({"type":"frame"})"), "");
    Json s = status();
    EXPECT_EQ(s["ready"], false);
    EXPECT_EQ(s["message"], text(Text::screenPaused, lang));
    EXPECT_FALSE(s.contains("mediaError"));
  }
  EXPECT_EQ(std::string(text(Text::screenPaused, Language::en)),
            "The screen is paused or unavailable. Wake and unlock the host computer");
  EXPECT_EQ(std::string(text(Text::screenPaused, Language::zh)), "屏幕暂停或不可用，请在被控电脑上唤醒并解锁");
  emitRed(2);
  Json s = status();
  EXPECT_EQ(s["ready"], true);
  EXPECT_FALSE(s.contains("message"));
}

TEST_F(Capture, AnOfflineDisplayGivesEmptyFramesAndNoReadiness) {
  begin();
  emitRed(1);
  fp.display->edit([](auto& s) { s.offline = {1}; });
  EXPECT_EQ(ask(R"({"type":"frame"})"), "");
  EXPECT_EQ(status()["ready"], false);
  fp.display->edit([](auto& s) { s.offline.clear(); });
  EXPECT_EQ(status()["ready"], true);
}

TEST_F(Capture, EndEmptiesTheSnapshot) {
  begin();
  emitRed(1);
  frames->emit(fake::FakeFrameSource::status(SampleStatus::blank));
  ASSERT_EQ(ask(R"({"type":"end"})"), R"({"ok":true})");
  Json s = status();
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["media"], "jpeg");
  EXPECT_FALSE(s.contains("message"));
  EXPECT_EQ(ask(R"({"type":"frame"})"), "");
  EXPECT_EQ(frames->runningStreams(), 0);
  // A sample that was on its way is not taken any more.
  emitRed(2);
  EXPECT_EQ(ask(R"({"type":"frame"})"), "");
}

TEST_F(Capture, AStreamThatStopsByItselfSaysWhy) {
  larkspire::app_settings::setLanguage(Language::en);
  begin();
  emitRed(1);
  frames->stopWithError("The display is no longer connected");
  Json s = status();
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["message"], "Screen capture stopped: The display is no longer connected");
  EXPECT_EQ(ask(R"({"type":"frame"})"), "");
  // The next start works as ever.
  begin();
  emitRed(2);
  EXPECT_EQ(status()["ready"], true);
}

TEST_F(Capture, EveryStartFailureShowsInTheStatus) {
  struct Case {
    const char* name;
    std::function<void(Capture&)> arrange;
    std::string message;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"no permission", [](Capture& t) { t.fp.display->edit([](auto& s) { s.captureAllowed = false; }); },
       say(Text::displayNotCapturable), nullptr},
      {"display not shareable", [](Capture& t) { t.frames->setContent(std::vector<DisplayId>{7}); },
       say(Text::displayDisconnected), nullptr},
      {"query failed", [](Capture& t) { t.frames->setContent(kit::fail("content query failed")); },
       "content query failed", nullptr},
      {"empty bounds",
       [](Capture& t) { t.fp.display->edit([](auto& s) { s.displays[0].bounds = {0, 0, 0, 0}; }); },
       say(Text::displayInvalidSize), nullptr},
      {"stream not created", [](Capture& t) { t.frames->failNextCreate("no stream today"); }, "no stream today",
       nullptr},
      {"start failed", [](Capture& t) { t.frames->failNextStart("start refused"); }, "start refused",
       "[LK] startCapture FAILED: start refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fp = fake::FakePlatform{};
    frames = std::make_shared<fake::FakeFrameSource>();
    SetUp();
    c.arrange(*this);
    ASSERT_EQ(ask(R"({"type":"begin"})"), R"({"ok":true})");
    ASSERT_TRUE(waitFor([&] { return status().contains("message"); })) << "no message";
    Json s = status();
    EXPECT_EQ(s["message"], c.message);
    EXPECT_EQ(s["ready"], false);
    if (c.logLine) {
      EXPECT_EQ(logged(c.logLine), 1);
    }
    EXPECT_EQ(frames->runningStreams(), 0);
  }
}

TEST_F(Capture, HevcWithoutAnEncoderReportsTheEncodersFailure) {
  begin();
  ASSERT_EQ(ask(R"({"type":"begin","format":"hevc-fmp4"})"), R"({"ok":true})");
  ASSERT_TRUE(waitFor([&] { return status().contains("mediaError"); }));
  Json s = status();
  EXPECT_EQ(s["message"], "HEVC 硬件编码器不可用（-12902）");
  EXPECT_EQ(s["mediaError"], "HEVC 硬件编码器不可用（-12902）");
  EXPECT_EQ(s["media"], "hevc-fmp4");
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(frames->configs().size(), 1u) << "no stream for a start without encoder";
}

TEST_F(Capture, HevcFeedsTheEncoderAtTheFrameRateAndPausesWithTheDisplay) {
  encoder = std::make_shared<CountingEncoder>();
  begin("hevc-fmp4");
  Json s = status();
  EXPECT_EQ(s["ready"], false) << "no frame yet";
  EXPECT_EQ(s["bitrate"], 3500000);
  EXPECT_EQ(s["mediaEpoch"], 42);
  EXPECT_EQ(s["mediaTimings"]["outputFrames"], 7);
  emitRed(1);
  EXPECT_EQ(status()["ready"], true);
  EXPECT_EQ(ask(R"({"type":"frame"})"), "") << "HEVC media stores no JPEG";
  EXPECT_EQ(ask(R"({"type":"video_packet"})"), std::string("\x01\x02\x03", 3));
  ASSERT_TRUE(waitFor([&] { return encoder->submits >= 3; })) << "the timer resubmits the latest frame";

  // Asleep: the timer pauses the encoder and records the paused-or-permission text.
  fp.display->edit([](auto& st) { st.asleep = {1}; });
  ASSERT_TRUE(waitFor([&] { return encoder->pauses >= 1; }));
  s = status();
  EXPECT_EQ(s["message"], say(Text::screenPausedOrNoPermission));
  EXPECT_EQ(s["ready"], false);
  const int submits = encoder->submits;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(encoder->submits, submits) << "nothing is submitted without a frame";

  fp.display->edit([](auto& st) { st.asleep.clear(); });
  emitRed(2);
  ASSERT_TRUE(waitFor([&] { return encoder->submits > submits; }));
  EXPECT_FALSE(status().contains("message"));

  // A blank sample pauses it too; "end" closes it.
  frames->emit(fake::FakeFrameSource::status(SampleStatus::blank));
  EXPECT_GE(encoder->pauses, 2);
  ask(R"({"type":"end"})");
  EXPECT_GE(encoder->closes, 1);
  s = status();
  EXPECT_EQ(s["media"], "jpeg");
  EXPECT_EQ(s["bitrate"], 0);
  EXPECT_FALSE(s.contains("mediaEpoch"));
}

}  // namespace
