// The encoder's queue, resyncs, in-flight accounting, stall detection and statistics,
// against a backend and a clock the test drives.
#include <gtest/gtest.h>

#include "desktop/video/hevc_encoder.hpp"
#include "encoder_fixtures.hpp"
#include "media_packet.hpp"
#include "synthetic_frames.hpp"

using namespace videotest;

namespace {

class EncoderTest : public ::testing::Test {
 protected:
  std::shared_ptr<HEVCEncoder> make(int fps, int w = 64, int h = 48) {
    auto e = HEVCEncoder::create(w, h, fps, queue.post(), backend, clock);
    EXPECT_TRUE(e) << (e ? "" : e.error());
    return e ? e.value() : nullptr;
  }
  // Submits one frame and completes it with `result`, the output handled on the queue.
  void frame(HEVCEncoder& e, EncodeResult result) {
    std::size_t before = backend.submitted->size();
    e.submitFrame(picture);
    ASSERT_EQ(backend.submitted->size(), before + 1);
    backend.submitted->back().done(std::move(result));
    queue.drain();
  }
  double stat(HEVCEncoder& e, const char* key) { return e.encoderStatistics().at(key); }
  static lk::VideoHeader header(const std::vector<std::uint8_t>& packet) {
    auto r = lk::parse_packet(packet);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? r->header : lk::VideoHeader{};
  }

  ManualQueue queue;
  FakeHevcBackend backend;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  PixelBuffer picture = syntheticFrame(64, 48, 0);
};

}  // namespace

TEST_F(EncoderTest, CreateConfiguresTheSessionAndPassesItsFailure) {
  auto e = make(25);
  ASSERT_TRUE(e);
  EXPECT_EQ(backend.config.width, 64);
  EXPECT_EQ(backend.config.fps, 25);
  EXPECT_EQ(backend.config.maxKeyFrameInterval, 25);
  EXPECT_EQ(backend.config.averageBitrate, 3'500'000);
  EXPECT_FALSE(backend.config.allowFrameReordering);
  EXPECT_FALSE(e->hardwareAccelerated());
  backend.failWith = "HEVC 编码器准备失败（-1）";
  auto f = HEVCEncoder::create(64, 48, 25, queue.post(), backend, clock);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "HEVC 编码器准备失败（-1）");
}

TEST_F(EncoderTest, QueueAdmitsMaxOfFourAndFpsThenOverflowsIntoAResync) {
  for (int fps : {2, 30}) {
    SCOPED_TRACE(fps);
    backend.submitted->clear();
    auto e = make(fps);
    const int capacity = std::max(4, fps);
    EXPECT_EQ(stat(*e, "queueCapacity"), capacity);
    for (int i = 0; i < capacity; ++i) frame(*e, encoded(100, i == 0));
    EXPECT_EQ(stat(*e, "queuedPackets"), capacity);
    EXPECT_EQ(stat(*e, "queueOverflows"), 0);
    const double resyncs = stat(*e, "resyncs");

    frame(*e, encoded(100, false));  // one too many: the queue goes, the delta frame too
    EXPECT_EQ(stat(*e, "queueOverflows"), 1);
    EXPECT_EQ(stat(*e, "resyncs"), resyncs + 1);
    EXPECT_EQ(stat(*e, "queuedPackets"), 0);
    EXPECT_EQ(stat(*e, "resyncPending"), 1);
    EXPECT_FALSE(e->encoderHealth().ready);
    EXPECT_TRUE(e->takePacket().empty());

    frame(*e, encoded(100, false));  // still waiting for a key frame: dropped
    EXPECT_TRUE(backend.submitted->back().forceKeyFrame);
    EXPECT_EQ(stat(*e, "queuedPackets"), 0);
    frame(*e, encoded(100, false));
    EXPECT_FALSE(backend.submitted->back().forceKeyFrame);  // forced once per wait
    frame(*e, encoded(100, true));
    auto packet = e->takePacket();
    EXPECT_TRUE(header(packet).reset);
    EXPECT_EQ(stat(*e, "resyncPending"), 0);
  }
}

TEST_F(EncoderTest, FrameSizeLimitsAndTheFailureTheyCause) {
  auto e = make(30, 1920, 1080);
  frame(*e, encoded(HEVCEncoder::kFrameBytes, true));
  auto packet = e->takePacket();
  EXPECT_GT(packet.size(), HEVCEncoder::kFrameBytes);
  EXPECT_LE(packet.size(), HEVCEncoder::kQueueBytes);
  EXPECT_TRUE(lk::parse_packet(packet));

  frame(*e, encoded(HEVCEncoder::kFrameBytes + 1, false));
  auto health = e->encoderHealth();
  EXPECT_FALSE(health.ready);
  EXPECT_EQ(health.failure, "HEVC 画面数据过大");
  EXPECT_TRUE(e->takePacket().empty());
  // A failed encoder receives no more frames.
  std::size_t n = backend.submitted->size();
  e->submitFrame(picture);
  EXPECT_EQ(backend.submitted->size(), n);
}

TEST_F(EncoderTest, AKeyFrameThatCannotFitEvenAloneIsDroppedWithAResync) {
  // A record whose VPS alone is 64,000 bytes: its initialization segment and the largest
  // frame together exceed the queue's byte limit.
  std::vector<std::uint8_t> hvcC = mp4test::hvcC();
  std::vector<std::uint8_t> bigVps(64'000, 0x11);
  bigVps[0] = 32 << 1;
  hvcC.resize(23);
  hvcC[22] = 3;
  for (int type : {32, 33, 34}) {
    const auto& nal = type == 32 ? bigVps : std::vector<std::uint8_t>{std::uint8_t(type << 1), 1};
    hvcC.insert(hvcC.end(), {std::uint8_t(0x80 | type), 0, 1, std::uint8_t(nal.size() >> 8), std::uint8_t(nal.size())});
    hvcC.insert(hvcC.end(), nal.begin(), nal.end());
  }
  auto e = make(30, 1920, 1080);
  frame(*e, encoded(HEVCEncoder::kFrameBytes, true, hvcC));
  EXPECT_EQ(stat(*e, "queuedPackets"), 0);
  EXPECT_EQ(stat(*e, "queueOverflows"), 1);
  EXPECT_EQ(stat(*e, "outputFrames"), 0);
  EXPECT_FALSE(e->encoderHealth().failure);
  // A smaller key frame of the same stream fits and starts it.
  frame(*e, encoded(1000, true, hvcC));
  EXPECT_TRUE(header(e->takePacket()).reset);
}

TEST_F(EncoderTest, ResetPacketCarriesInitializationAndRestartsTheTimeline) {
  auto e = make(30);
  frame(*e, encoded(200, false));  // before any key frame: dropped
  EXPECT_EQ(stat(*e, "queuedPackets"), 0);
  clock->setWall(1'700'000'123'456ULL);
  frame(*e, encoded(200, true));
  frame(*e, encoded(200, false));
  EXPECT_EQ(e->mediaEpoch(), 1'700'000'123'456ULL);
  auto first = e->takePacket(), second = e->takePacket();
  auto r1 = lk::parse_packet(first), r2 = lk::parse_packet(second);
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(r1->header.reset);
  EXPECT_FALSE(r2->header.reset);
  EXPECT_EQ(r1->header.codec, "hvc1.1.6.L123.B0");
  EXPECT_EQ(r1->header.fps, 30);
  EXPECT_EQ(r1->header.bitrate, 3'500'000u);
  EXPECT_FALSE(r1->header.hardware);
  auto frag = std::span(first).subspan(r1->media_offset);
  auto mfhd = mp4test::find(frag.subspan(mp4test::find(frag, "ftyp")->size + mp4test::find(frag, "moov")->size),
                            "moof/mfhd");
  EXPECT_EQ(mp4test::be32(mfhd->payload, 4), 1u);
  auto second_frag = std::span(second).subspan(r2->media_offset);
  EXPECT_EQ(mp4test::be32(mp4test::find(second_frag, "moof/mfhd")->payload, 4), 2u);
  EXPECT_EQ(mp4test::be32(mp4test::find(second_frag, "moof/traf/tfdt")->payload, 8), 1000u);

  // A new record resyncs: the next packet is a reset again, from sequence 1.
  mp4test::HvcCSpec other;
  other.level = 120;
  frame(*e, encoded(200, true, mp4test::hvcC(other)));
  auto third = e->takePacket();
  auto r3 = lk::parse_packet(third);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->header.reset);
  EXPECT_EQ(r3->header.codec, "hvc1.1.6.L120.B0");
}

TEST_F(EncoderTest, InFlightLimitStaleEpochsAndFailures) {
  auto e = make(30);
  for (int i = 0; i < 4; ++i) e->submitFrame(picture);
  EXPECT_EQ(backend.submitted->size(), 3u);
  EXPECT_EQ(e->inFlight(), 3);
  EXPECT_EQ(stat(*e, "skippedInputs"), 1);

  // Outputs of frames from before a pause only lower the count.
  e->pauseInput();
  clock->advance(0.5);
  (*backend.submitted)[0].done(encoded(100, true));
  queue.drain();
  EXPECT_EQ(e->inFlight(), 2);
  EXPECT_EQ(stat(*e, "outputFrames"), 0);
  EXPECT_EQ(stat(*e, "encodeMs"), 0);
  (*backend.submitted)[1].done(EncodeResult{0, true, std::nullopt});
  (*backend.submitted)[2].done(EncodeResult{-5, false, std::nullopt});
  queue.drain();
  EXPECT_EQ(e->inFlight(), 0);
  EXPECT_FALSE(e->encoderHealth().failure);

  frame(*e, EncodeResult{0, true, std::nullopt});  // dropped by the encoder: a resync
  EXPECT_FALSE(e->encoderHealth().failure);
  frame(*e, EncodeResult{-5, false, std::nullopt});
  EXPECT_EQ(e->encoderHealth().failure, "HEVC 编码失败（-5）");

  auto g = make(30);
  backend.session->refuse = -12;
  g->submitFrame(picture);
  EXPECT_EQ(g->inFlight(), 0);
  EXPECT_EQ(g->encoderHealth().failure, "无法提交 HEVC 画面（-12）");
}

TEST_F(EncoderTest, StallAfterFiveSecondsButNotWhileAwaitingInput) {
  auto e = make(30);
  clock->advance(60);
  EXPECT_FALSE(e->encoderHealth().failure);  // nothing submitted yet
  e->submitFrame(picture);
  clock->advance(5.0);
  EXPECT_FALSE(e->encoderHealth().failure);
  clock->advance(0.01);
  EXPECT_EQ(e->encoderHealth().failure, "HEVC 编码器未及时输出画面");
  std::size_t n = backend.submitted->size();
  e->submitFrame(picture);  // a stalled encoder gets nothing
  EXPECT_EQ(backend.submitted->size(), n);

  e->pauseInput();
  clock->advance(30);
  EXPECT_FALSE(e->encoderHealth().failure);
  EXPECT_EQ(stat(*e, "resyncPending"), 0);
  // Output keeps it alive.
  frame(*e, encoded(100, true));
  clock->advance(4.9);
  EXPECT_FALSE(e->encoderHealth().failure);
  EXPECT_TRUE(e->encoderHealth().ready);
}

TEST_F(EncoderTest, StatisticsAndTakes) {
  auto e = make(30);
  auto stats = e->encoderStatistics();
  const char* keys[] = {"encodeMs",       "queueMs",         "oldestQueuedMs", "maxTakeGapMs",
                        "maxQueuedPackets", "queueCapacity", "resyncPending",  "queuedPackets",
                        "outputFrames",   "resyncs",         "queueOverflows", "skippedInputs",
                        "inputIOSurface", "inputNV12",       "encodedBytes",   "maxPacketBytes"};
  EXPECT_EQ(stats.size(), 16u);
  for (auto k : keys) EXPECT_TRUE(stats.count(k)) << k;

  EXPECT_TRUE(e->takePacket().empty());
  EXPECT_EQ(e->encoderStatistics(), stats);  // an empty take changes nothing

  e->submitFrame(picture);
  clock->setWall(clock->wallMillis() + 7);
  backend.submitted->back().done(encoded(300, true));
  queue.drain();
  EXPECT_EQ(stat(*e, "encodeMs"), 7);
  frame(*e, encoded(100, false));
  clock->advance(0.25);
  EXPECT_EQ(stat(*e, "oldestQueuedMs"), 250);
  EXPECT_EQ(stat(*e, "maxQueuedPackets"), 2);
  auto a = e->takePacket();
  EXPECT_EQ(stat(*e, "queueMs"), 250);
  clock->advance(0.1);
  auto b = e->takePacket();
  EXPECT_NEAR(stat(*e, "maxTakeGapMs"), 100, 1e-6);
  EXPECT_EQ(stat(*e, "encodedBytes"), double(a.size() + b.size()));
  EXPECT_EQ(stat(*e, "maxPacketBytes"), double(std::max(a.size(), b.size())));
  EXPECT_EQ(stat(*e, "outputFrames"), 2);

  PixelBuffer nv12 = syntheticFrame(64, 48, 1, PixelFormat::nv12);
  nv12.sharedMemory = true;
  e->submitFrame(nv12);
  EXPECT_EQ(stat(*e, "inputNV12"), 1);
  EXPECT_EQ(stat(*e, "inputIOSurface"), 1);

  // A failure and a close empty the queue and its ages with it.
  frame(*e, encoded(100, false));
  ASSERT_EQ(stat(*e, "queuedPackets"), 1);
  frame(*e, EncodeResult{0, false, EncodedFrame{{}, mp4test::hvcC(), false}});
  EXPECT_EQ(e->encoderHealth().failure, "HEVC 画面数据过大");
  EXPECT_EQ(stat(*e, "queuedPackets"), 0);
  clock->advance(3);
  EXPECT_EQ(stat(*e, "oldestQueuedMs"), 0);
}

TEST_F(EncoderTest, CloseEndsTheSessionAndIgnoresLateOutput) {
  auto e = make(30);
  frame(*e, encoded(100, true));
  e->submitFrame(picture);
  auto invalidated = backend.session->invalidated;
  e->closeEncoder();
  e->closeEncoder();
  EXPECT_TRUE(*invalidated);
  EXPECT_TRUE(e->takePacket().empty());
  EXPECT_FALSE(e->encoderHealth().ready);
  backend.submitted->back().done(encoded(100, false));
  queue.drain();
  EXPECT_EQ(stat(*e, "outputFrames"), 1);
  EXPECT_EQ(e->inFlight(), 1);  // ignored before it is counted
  clock->advance(10);
  EXPECT_FALSE(e->encoderHealth().failure);
}
