// The MP4 writer's bytes against the layout the browser's media source buffer expects,
// the codec text of hvcC records, and the NAL checks of each frame.
#include <gtest/gtest.h>

#include "desktop/video/hevc_parameters.hpp"
#include "desktop/video/media_error.hpp"
#include "desktop/video/mp4_writer.hpp"
#include "desktop/video/video_packet.hpp"
#include "mp4_fixtures.hpp"

using namespace larkspire::desktop;
using namespace mp4test;

namespace {

std::string mediaError(auto f) {
  try {
    f();
  } catch (const MediaError& e) {
    return e.what();
  }
  return "";
}

Bytes nal(int type, std::size_t bodyBytes = 3) {
  Bytes b(6 + bodyBytes, 0x5A);
  b[0] = b[1] = b[2] = 0;
  b[3] = std::uint8_t(2 + bodyBytes);
  b[4] = std::uint8_t(type << 1);
  b[5] = 1;
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(Mp4Writer, InitializationSegmentFor1920x1246At30) {
  Bytes record = hvcC();
  Bytes init = initializationSegment(1920, 1246, 30000, record);
  auto top = boxes(init);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].first, "ftyp");
  EXPECT_EQ(top[1].first, "moov");
  EXPECT_EQ(top[0].second.offset + top[0].second.size + top[1].second.size, init.size());

  const Bytes ftyp = {0, 0, 0, 28, 'f', 't', 'y', 'p', 'i', 's', 'o', '6', 0, 0, 0, 1,
                      'i', 's', 'o', '6', 'm', 'p', '4', '1', 'h', 'v', 'c', '1'};
  EXPECT_EQ(Bytes(init.begin(), init.begin() + 28), ftyp);

  auto mvhd = find(init, "moov/mvhd");
  ASSERT_TRUE(mvhd);
  EXPECT_EQ(mvhd->size, 108u);
  EXPECT_EQ(be32(mvhd->payload, 12), 30000u);
  EXPECT_EQ(be32(mvhd->payload, 16 + 80), 2u);  // next track id, after the matrix and pre-defined

  auto tkhd = find(init, "moov/trak/tkhd");
  ASSERT_TRUE(tkhd);
  EXPECT_EQ(tkhd->size, 92u);
  EXPECT_EQ(be32(tkhd->payload, 0), 0x00000007u);
  EXPECT_EQ(be32(tkhd->payload, 76), 0x07800000u);
  EXPECT_EQ(be32(tkhd->payload, 80), 0x04DE0000u);

  auto mdhd = find(init, "moov/trak/mdia/mdhd");
  ASSERT_TRUE(mdhd);
  EXPECT_EQ(mdhd->size, 32u);
  EXPECT_EQ(be32(mdhd->payload, 12), 30000u);
  EXPECT_EQ(mdhd->payload[20], 0x55);
  EXPECT_EQ(mdhd->payload[21], 0xC4);

  auto hdlr = find(init, "moov/trak/mdia/hdlr");
  ASSERT_TRUE(hdlr);
  EXPECT_EQ(hdlr->size, 48u);
  EXPECT_EQ(std::string(hdlr->payload.begin() + 8, hdlr->payload.begin() + 12), "vide");
  EXPECT_EQ(std::string(hdlr->payload.begin() + 24, hdlr->payload.begin() + 39), "Larkspire Video");
  EXPECT_EQ(hdlr->payload.back(), 0);

  EXPECT_EQ(find(init, "moov/trak/mdia/minf/vmhd")->size, 20u);
  EXPECT_EQ(find(init, "moov/trak/mdia/minf/dinf")->size, 36u);
  EXPECT_EQ(find(init, "moov/trak/mdia/minf/dinf/dref")->size, 28u);
  EXPECT_EQ(find(init, "moov/trak/mdia/minf/stbl/stts")->size, 16u);
  EXPECT_EQ(find(init, "moov/trak/mdia/minf/stbl/stsz")->size, 20u);
  EXPECT_EQ(find(init, "moov/mvex/trex")->size, 32u);

  auto hvc1 = find(init, "moov/trak/mdia/minf/stbl/stsd/hvc1");
  ASSERT_TRUE(hvc1);
  EXPECT_EQ(hvc1->payload[24] << 8 | hvc1->payload[25], 1920);
  EXPECT_EQ(hvc1->payload[26] << 8 | hvc1->payload[27], 1246);
  auto stored = find(init, "moov/trak/mdia/minf/stbl/stsd/hvc1/hvcC");
  ASSERT_TRUE(stored);
  EXPECT_EQ(Bytes(stored->payload.begin(), stored->payload.end()), record);
}

TEST(Mp4Writer, InitializationRefusesSizesAndTimescale) {
  Bytes record = hvcC();
  for (auto [w, h, t] : {std::tuple{1, 100, 30000u}, {8193, 100, 30000u}, {100, 1, 30000u}, {100, 100, 0u}})
    EXPECT_EQ(mediaError([&] { initializationSegment(w, h, t, record); }), "HEVC 视频尺寸或时基无效");
  EXPECT_EQ(mediaError([&] { initializationSegment(8192, 2, 1, record); }), "");
  // The record is checked first.
  EXPECT_EQ(mediaError([&] { initializationSegment(0, 0, 0, Bytes(10)); }), "HEVC 配置无效或不是 4 字节 NAL 长度格式");
}

TEST(Mp4Writer, FragmentLayoutAndSampleFlags) {
  const Bytes sample = concat({nal(1, 20)});
  for (bool key : {true, false}) {
    Bytes out = {0xEE};  // appended, not replaced
    mediaFragment(out, 7, 123000, 1000, sample, key);
    std::span<const std::uint8_t> frag(out.begin() + 1, out.end());
    auto top = boxes(frag);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].first, "moof");
    EXPECT_EQ(top[0].second.size, 100u);
    EXPECT_EQ(top[1].first, "mdat");
    EXPECT_EQ(top[1].second.size, 8 + sample.size());
    EXPECT_EQ(Bytes(top[1].second.payload.begin(), top[1].second.payload.end()), sample);
    EXPECT_EQ(be32(find(frag, "moof/mfhd")->payload, 4), 7u);
    auto tfhd = find(frag, "moof/traf/tfhd");
    EXPECT_EQ(be32(tfhd->payload, 0), 0x00020000u);
    auto tfdt = find(frag, "moof/traf/tfdt");
    EXPECT_EQ(tfdt->payload[0], 1);  // version 1: a 64-bit decode time
    EXPECT_EQ(be32(tfdt->payload, 8), 123000u);
    auto trun = find(frag, "moof/traf/trun");
    ASSERT_EQ(trun->size, 32u);
    EXPECT_EQ(be32(trun->payload, 0), 0x00000701u);
    EXPECT_EQ(be32(trun->payload, 4), 1u);
    EXPECT_EQ(be32(trun->payload, 8), 108u);
    EXPECT_EQ(be32(trun->payload, 12), 1000u);
    EXPECT_EQ(be32(trun->payload, 16), sample.size());
    EXPECT_EQ(be32(trun->payload, 20), key ? 0x02000000u : 0x01010000u);
    EXPECT_EQ(out[0], 0xEE);
  }
}

TEST(Mp4Writer, PacketCarriesInitializationOnlyOnReset) {
  const Bytes init = initializationSegment(64, 48, 30000, hvcC());
  const Bytes sample = nal(19, 10);
  VideoHeader h{true, "hvc1.1.6.L123.B0", 64, 48, 30, 3'500'000, false};
  Bytes reset = buildVideoPacket(h, init, 1, 0, sample, true);
  std::uint32_t n = be32(reset, 0);
  EXPECT_EQ(std::string(reset.begin() + 4, reset.begin() + 4 + n),
            R"({"bitrate":3500000,"codec":"hvc1.1.6.L123.B0","fps":30,"hardware":false,"height":48,"reset":true,"width":64})");
  EXPECT_EQ(std::string(reset.begin() + 4 + n + 4, reset.begin() + 4 + n + 8), "ftyp");
  EXPECT_EQ(reset.size(), 4 + n + init.size() + 108 + sample.size());

  h.reset = false;
  Bytes delta = buildVideoPacket(h, init, 2, 1000, sample, false);
  n = be32(delta, 0);
  auto top = boxes(std::span(delta).subspan(4 + n));
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].first, "moof");
  EXPECT_EQ(top[1].first, "mdat");
}

TEST(HvcC, CodecTexts) {
  EXPECT_EQ(parseHvcC(hvcC()), "hvc1.1.6.L123.B0");
  HvcCSpec plain;
  std::fill(std::begin(plain.constraints), std::end(plain.constraints), 0);
  plain.level = 120;
  EXPECT_EQ(parseHvcC(hvcC(plain)), "hvc1.1.6.L120");
  HvcCSpec main10;
  main10.profileByte = 0x02;
  main10.compatibility = 0x40000000;
  EXPECT_EQ(parseHvcC(hvcC(main10)), "hvc1.2.2.L123.B0");
  HvcCSpec odd;
  odd.profileByte = 0x80 | 0x20 | 0x04;  // space 2, high tier, profile 4
  odd.compatibility = 0x00000001;
  odd.constraints[0] = 0x90;
  odd.constraints[3] = 0x0A;
  odd.level = 153;
  EXPECT_EQ(parseHvcC(hvcC(odd)), "hvc1.B4.80000000.H153.90.00.00.0A");
}

TEST(HvcC, Refusals) {
  struct Case {
    const char* name;
    Bytes record;
    const char* text;
  };
  auto with = [](auto change) {
    Bytes b = hvcC();
    change(b);
    return b;
  };
  HvcCSpec twoByteLengths;
  twoByteLengths.lengthSizeByte = 0x0D;
  HvcCSpec noPps;
  noPps.arrays = {32, 33};
  const Case cases[] = {
      {"too short", Bytes(22, 1), "HEVC 配置无效或不是 4 字节 NAL 长度格式"},
      {"too long", with([](Bytes& b) { b.resize(65'537); }), "HEVC 配置无效或不是 4 字节 NAL 长度格式"},
      {"version 2", with([](Bytes& b) { b[0] = 2; }), "HEVC 配置无效或不是 4 字节 NAL 长度格式"},
      {"2-byte NAL lengths", hvcC(twoByteLengths), "HEVC 配置无效或不是 4 字节 NAL 长度格式"},
      {"array header cut", with([](Bytes& b) { b[22] = 4, b.insert(b.end(), {0xA2, 0}); }), "HEVC 参数数组不完整"},
      {"empty array", with([](Bytes& b) { b[22] = 4, b.insert(b.end(), {0xA7, 0, 0}); }), "HEVC 参数数组为空"},
      {"NAL length cut", with([](Bytes& b) { b[22] = 4, b.insert(b.end(), {0xA7, 0, 1, 0}); }), "HEVC 参数长度无效"},
      {"NAL too short", with([](Bytes& b) { b[27] = 1; }), "HEVC 参数内容无效"},
      {"NAL past the end", with([](Bytes& b) { b[b.size() - 4] = 9; }), "HEVC 参数内容无效"},
      {"NAL of another type", with([](Bytes& b) { b[28] = 33 << 1; }), "HEVC 参数内容无效"},
      {"no PPS", hvcC(noPps), "HEVC 缺少 VPS/SPS/PPS"},
      {"a trailing byte", with([](Bytes& b) { b.push_back(0); }), "HEVC 缺少 VPS/SPS/PPS"},
  };
  for (const auto& c : cases) EXPECT_EQ(mediaError([&] { parseHvcC(c.record); }), c.text) << c.name;
}

TEST(NalUnits, ParameterSetsAreRemovedAndPictureRequired) {
  const Bytes slice = nal(19, 40);
  EXPECT_EQ(checkNALUnits(concat({nal(32), nal(33), nal(34), slice})), slice);
  const Bytes withSei = concat({nal(39, 5), nal(1, 9)});
  EXPECT_EQ(checkNALUnits(withSei), withSei);  // nothing removed: unchanged
  EXPECT_EQ(checkNALUnits(concat({nal(39), nal(33), nal(1)})), concat({nal(39), nal(1)}));

  EXPECT_EQ(mediaError([&] { checkNALUnits(concat({nal(39), nal(40)})); }), "HEVC 分片没有画面");
  EXPECT_EQ(mediaError([&] { checkNALUnits(concat({nal(32), nal(33), nal(34)})); }), "HEVC 分片没有画面");
  EXPECT_EQ(mediaError([&] { checkNALUnits({}); }), "HEVC 分片没有画面");
  EXPECT_EQ(mediaError([&] { checkNALUnits(concat({slice, {0, 0, 0}})); }), "HEVC NAL 长度不完整");
  EXPECT_EQ(mediaError([&] { checkNALUnits({0, 0, 0, 1, 2}); }), "HEVC NAL 数据不完整");
  EXPECT_EQ(mediaError([&] { checkNALUnits({0, 0, 0, 9, 2, 1, 0}); }), "HEVC NAL 数据不完整");
}
