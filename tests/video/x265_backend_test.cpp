// The x265 backend with real encodes: its hvcC, key frames on request, one output per
// frame in order, the three input formats, a clean close with frames still queued, and
// its stream as ffprobe and ffmpeg read it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "desktop/platform/x265/hvcc_record.hpp"
#include "desktop/platform/x265/x265_backend.hpp"
#include "desktop/video/hevc_encoder.hpp"
#include "desktop/video/hevc_parameters.hpp"
#include "desktop/video/mp4_writer.hpp"
#include "desktop/video/video_packet.hpp"
#include "media_packet.hpp"
#include "process.hpp"
#include "encoder_fixtures.hpp"
#include "synthetic_frames.hpp"

using namespace larkspire::desktop;
using videotest::syntheticFrame;

namespace {

// Collects completions from the encoder's worker.
struct Outputs {
  std::mutex m;
  std::condition_variable cv;
  std::vector<EncodeResult> results;
  std::vector<std::int64_t> order;

  std::function<void(EncodeResult)> handler(std::int64_t index) {
    return [this, index](EncodeResult r) {
      std::lock_guard lk(m);
      results.push_back(std::move(r));
      order.push_back(index);
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return results.size() >= n; });
  }
};

std::unique_ptr<HevcSession> session(int w, int h, int fps = 30) {
  HevcConfig c;
  c.width = w, c.height = h, c.fps = fps, c.maxKeyFrameInterval = fps;
  auto s = x265::makeX265Backend()->createSession(c);
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(s.value()) : nullptr;
}

std::string tempPath(const char* name) { return ::testing::TempDir() + name; }

}  // namespace

TEST(X265Backend, EncodesInOrderWithKeyFramesOnRequest) {
  auto s = session(320, 240);
  ASSERT_TRUE(s);
  int status = -1;
  EXPECT_FALSE(s->hardwareConfirmed(status));
  EXPECT_EQ(status, 0);
  Outputs out;
  const int n = 45;
  for (int i = 0; i < n; ++i) ASSERT_EQ(s->encode(syntheticFrame(320, 240, i), i, i == 0 || i == 10, out.handler(i)), 0);
  ASSERT_TRUE(out.waitFor(n));
  s->invalidate();
  for (int i = 0; i < n; ++i) {
    const auto& r = out.results[i];
    EXPECT_EQ(out.order[i], i);
    ASSERT_EQ(r.status, 0) << i;
    ASSERT_TRUE(r.frame) << i;
    // Key frames: the first, the forced one, and every 30 frames.
    EXPECT_EQ(r.frame->keyFrame, i == 0 || i == 10 || i == 40) << i;
    EXPECT_EQ(r.frame->hvcC, out.results[0].frame->hvcC);
    EXPECT_NO_THROW(checkNALUnits(r.frame->data)) << i;
  }
  std::string codec = parseHvcC(out.results[0].frame->hvcC);
  EXPECT_EQ(codec.rfind("hvc1.1.6.L", 0), 0u) << codec;
}

TEST(X265Backend, TakesBgrxAndNv12AndRefusesAnotherSize) {
  auto s = session(64, 48);
  ASSERT_TRUE(s);
  Outputs out;
  EXPECT_EQ(s->encode(syntheticFrame(64, 48, 0, PixelFormat::bgrx), 0, true, out.handler(0)), 0);
  EXPECT_EQ(s->encode(syntheticFrame(64, 48, 1, PixelFormat::nv12), 1, false, out.handler(1)), 0);
  EXPECT_NE(s->encode(syntheticFrame(96, 48, 2), 2, false, out.handler(2)), 0);
  ASSERT_TRUE(out.waitFor(2));
  for (auto& r : out.results) EXPECT_TRUE(r.status == 0 && r.frame);
}

TEST(X265Backend, InvalidateDropsQueuedFramesAndCallsNothingAfter) {
  auto s = session(1280, 720);
  ASSERT_TRUE(s);
  Outputs out;
  for (int i = 0; i < 8; ++i) s->encode(syntheticFrame(1280, 720, i), i, i == 0, out.handler(i));
  s->invalidate();
  std::size_t seen;
  {
    std::lock_guard lk(out.m);
    seen = out.results.size();
  }
  EXPECT_LT(seen, 8u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lk(out.m);
  EXPECT_EQ(out.results.size(), seen);
  EXPECT_NE(s->encode(syntheticFrame(1280, 720, 9), 9, false, out.handler(9)), 0);
}

TEST(X265Backend, RecordReadsBackFromTheSps) {
  auto s = session(640, 360);
  ASSERT_TRUE(s);
  Outputs out;
  s->encode(syntheticFrame(640, 360, 0), 0, true, out.handler(0));
  ASSERT_TRUE(out.waitFor(1));
  const auto& hvcC = out.results[0].frame->hvcC;
  ASSERT_GE(hvcC.size(), 23u);
  EXPECT_EQ(hvcC[16] & 3, 1);  // chroma 4:2:0
  EXPECT_EQ(hvcC[17] & 7, 0);  // 8-bit luma
  EXPECT_EQ(hvcC[18] & 7, 0);
  EXPECT_EQ(hvcC[21] & 3, 3);
  EXPECT_EQ(hvcC[22], 3);
  EXPECT_EQ(x265::unescapeRbsp(std::vector<std::uint8_t>{1, 0, 0, 3, 0, 0, 3, 3, 0, 0, 2}),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 3, 0, 0, 2}));
}

// The stream as a browser's media source would get it, read by ffprobe and ffmpeg.
TEST(X265Backend, FragmentsDecodeWithFfmpeg) {
  const int w = 640, h = 360, n = 40;
  auto s = session(w, h);
  ASSERT_TRUE(s);
  Outputs out;
  for (int i = 0; i < n; ++i) s->encode(syntheticFrame(w, h, i), i, i == 0, out.handler(i));
  ASSERT_TRUE(out.waitFor(n));
  Mp4Bytes init;
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < n; ++i) {
    auto& f = *out.results[i].frame;
    if (i == 0) init = initializationSegment(w, h, 30000, f.hvcC);
    VideoHeader header{i == 0, parseHvcC(f.hvcC), w, h, 30, 3'500'000, false};
    auto packet = buildVideoPacket(header, init, std::uint32_t(i + 1), std::uint64_t(i) * 1000, checkNALUnits(f.data),
                                   f.keyFrame);
    auto checked = lk::parse_packet(packet);
    ASSERT_TRUE(checked) << checked.error();
    stream.insert(stream.end(), packet.begin() + checked->media_offset, packet.end());
  }
  const std::string file = tempPath("x265_backend.mp4");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  auto probe = lk::test::runProgram("/usr/bin/ffprobe",
                                    {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "hevc,640,360," + std::to_string(n) + "\n") << probe.err;
  auto decode = lk::test::runProgram("/usr/bin/ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
  EXPECT_EQ(decode.status, 0) << decode.err;
  EXPECT_EQ(decode.err, "");
  std::remove(file.c_str());
}

// The encoder over x265: every packet it queues passes the host's check, the first is a
// reset with the initialization segment, and the timeline runs on without gaps.
TEST(X265Backend, EveryEncoderPacketPassesTheHostCheck) {
  videotest::ManualQueue queue;
  auto clock = std::make_shared<ManualClock>();
  auto backend = x265::makeX265Backend();
  auto e = HEVCEncoder::create(320, 180, 30, queue.post(), *backend, clock);
  ASSERT_TRUE(e) << e.error();
  auto& encoder = *e.value();
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 40; ++i) {
    encoder.submitFrame(syntheticFrame(320, 180, i));
    for (int spin = 0; encoder.inFlight() > 0 && spin < 20000; ++spin) {
      if (!queue.drain()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (auto p = encoder.takePacket(); !p.empty(); p = encoder.takePacket()) packets.push_back(std::move(p));
  }
  encoder.closeEncoder();
  ASSERT_EQ(packets.size(), 40u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto r = lk::parse_packet(packets[i]);
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_EQ(r->header.reset, i == 0);
    EXPECT_EQ(r->header.width, 320);
    EXPECT_FALSE(r->header.hardware);
  }
  auto stats = encoder.encoderStatistics();
  EXPECT_EQ(stats["outputFrames"], 40);
  EXPECT_EQ(stats["skippedInputs"], 0);
}
