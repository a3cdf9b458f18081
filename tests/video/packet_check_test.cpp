// The host's checks of video packets: every refusal with its text, and packets the
// engine's own writer builds pass with the media bytes where the writer put them.
#include <gtest/gtest.h>

#include "desktop/video/mp4_writer.hpp"
#include "desktop/video/video_packet.hpp"
#include "media_packet.hpp"
#include "mp4_fixtures.hpp"

using mp4test::Bytes;

namespace {

const Bytes kSample = {0, 0, 0, 4, 0x26, 0x01, 0xAF, 0x10};

std::string headerWith(const std::string& replace, const std::string& by) {
  std::string h =
      R"({"reset":false,"codec":"hvc1.1.6.L123.B0","width":1920,"height":1246,"fps":30,"bitrate":3500000,"hardware":false})";
  if (!replace.empty()) h.replace(h.find(replace), replace.size(), by);
  return h;
}

Bytes box(const char* type, std::size_t payload) {
  Bytes b(8 + payload, 0x11);
  auto n = std::uint32_t(b.size());
  b[0] = n >> 24, b[1] = n >> 16, b[2] = n >> 8, b[3] = n;
  for (int i = 0; i < 4; ++i) b[4 + i] = std::uint8_t(type[i]);
  return b;
}

Bytes packet(const std::string& header, std::initializer_list<Bytes> media) {
  Bytes p(4 + header.size());
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(header.size() >> (24 - 8 * i));
  std::copy(header.begin(), header.end(), p.begin() + 4);
  for (auto& m : media) p.insert(p.end(), m.begin(), m.end());
  return p;
}

std::string check(const Bytes& p) {
  auto r = lk::parse_packet(p);
  return r ? "" : r.error();
}

}  // namespace

TEST(ParsePacket, WriterPacketsPass) {
  using namespace larkspire::desktop;
  Bytes init = initializationSegment(1920, 1246, 30000, mp4test::hvcC());
  VideoHeader h{true, "hvc1.1.6.L123.B0", 1920, 1246, 30, 3'500'000, false};
  Bytes reset = buildVideoPacket(h, init, 1, 0, kSample, true);
  auto r = lk::parse_packet(reset);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->header.reset);
  EXPECT_EQ(r->header.codec, "hvc1.1.6.L123.B0");
  EXPECT_EQ(r->header.width, 1920);
  EXPECT_EQ(r->header.height, 1246);
  EXPECT_EQ(r->header.fps, 30);
  EXPECT_EQ(r->header.bitrate, 3'500'000u);
  EXPECT_FALSE(r->header.hardware);
  EXPECT_EQ(r->media_offset + r->media_length, reset.size());
  EXPECT_EQ(Bytes(reset.begin() + r->media_offset, reset.begin() + r->media_offset + init.size()), init);
  EXPECT_EQ(kit::json::dump(lk::video_header_json(r->header)),
            R"({"bitrate":3500000,"codec":"hvc1.1.6.L123.B0","fps":30,"hardware":false,"height":1246,"reset":true,"width":1920})");

  h.reset = false;
  h.hardware = true;
  auto d = lk::parse_packet(buildVideoPacket(h, init, 2, 1000, kSample, false));
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->header.reset);
  EXPECT_TRUE(d->header.hardware);
  EXPECT_EQ(d->media_length, 108 + kSample.size());
}

TEST(ParsePacket, Refusals) {
  const Bytes moof = box("moof", 92), mdat = box("mdat", 8);
  const std::string ok = headerWith("", "");
  auto reset = [](std::string h) { return h.replace(h.find("false"), 5, "true"); };
  Bytes big(8'388'609, 0);
  Bytes justHeader = packet(ok, {});
  Bytes longHeader = packet(std::string(4097, ' '), {moof, mdat});
  Bytes shortHeader = packet("1", {moof, mdat});
  Bytes padded = packet("  " + ok + "\n", {moof, mdat});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;  // "" passes
  };
  const Case cases[] = {
      {"4 bytes", {0, 0, 0, 0}, "HEVC 分片头无效"},
      {"3 bytes", {0, 0, 0}, "HEVC 分片大小无效"},
      {"8,388,609 bytes", big, "HEVC 分片大小无效"},
      {"header length 1", shortHeader, "HEVC 分片头无效"},
      {"header length 4,097", longHeader, "HEVC 分片头无效"},
      {"nothing after the header", justHeader, "HEVC 分片头无效"},
      {"white space around the header", padded, ""},
      {"not JSON", packet("{\"reset\":", {moof, mdat}), "HEVC 分片元数据无效"},
      {"an extra member", packet(headerWith("}", ",\"x\":1}"), {moof, mdat}), "HEVC 分片元数据无效"},
      {"a member twice", packet(headerWith("}", ",\"fps\":30}"), {moof, mdat}), "HEVC 分片元数据无效"},
      {"a member missing", packet(headerWith(",\"hardware\":false", ""), {moof, mdat}), "HEVC 分片元数据无效"},
      {"width 70000", packet(headerWith("1920", "70000"), {moof, mdat}), "HEVC 分片元数据无效"},
      {"fps as text", packet(headerWith("\"fps\":30", "\"fps\":\"30\""), {moof, mdat}), "HEVC 分片元数据无效"},
      {"hardware as number", packet(headerWith("\"hardware\":false", "\"hardware\":0"), {moof, mdat}),
       "HEVC 分片元数据无效"},
      {"codec L93", packet(headerWith("L123", "L93"), {moof, mdat}), ""},
      {"codec without the dot", packet(headerWith("hvc1.1.6.L123.B0", "hvc1"), {moof, mdat}), "HEVC 格式参数无效"},
      {"codec prefix hev1", packet(headerWith("hvc1.", "hev1."), {moof, mdat}), "HEVC 格式参数无效"},
      {"codec with a blank", packet(headerWith("L123", "L 123"), {moof, mdat}), "HEVC 格式参数无效"},
      {"codec with an underscore", packet(headerWith("L123", "L_123"), {moof, mdat}), "HEVC 格式参数无效"},
      {"81-byte codec", packet(headerWith("B0", "B0" + std::string(65, '0')), {moof, mdat}), "HEVC 格式参数无效"},
      {"80-byte codec", packet(headerWith("B0", "B0" + std::string(64, '0')), {moof, mdat}), ""},
      {"width 1", packet(headerWith("1920", "1"), {moof, mdat}), "HEVC 格式参数无效"},
      {"width 8193", packet(headerWith("1920", "8193"), {moof, mdat}), "HEVC 格式参数无效"},
      {"height 8192", packet(headerWith("1246", "8192"), {moof, mdat}), ""},
      {"fps 0", packet(headerWith("\"fps\":30", "\"fps\":0"), {moof, mdat}), "HEVC 格式参数无效"},
      {"fps 61", packet(headerWith("\"fps\":30", "\"fps\":61"), {moof, mdat}), "HEVC 格式参数无效"},
      {"bitrate 800000", packet(headerWith("3500000", "800000"), {moof, mdat}), ""},
      {"bitrate 16000000", packet(headerWith("3500000", "16000000"), {moof, mdat}), ""},
      {"bitrate 799999", packet(headerWith("3500000", "799999"), {moof, mdat}), "HEVC 格式参数无效"},
      {"hardware true", packet(headerWith("\"hardware\":false", "\"hardware\":true"), {moof, mdat}), ""},
      {"reset with only moof and mdat", packet(reset(ok), {moof, mdat}), "HEVC MP4 分片结构无效"},
      {"reset with all four", packet(reset(ok), {box("ftyp", 20), box("moov", 100), moof, mdat}), ""},
      {"no reset, ftyp first", packet(ok, {box("ftyp", 20), moof, mdat}), "HEVC MP4 分片结构无效"},
      {"mdat missing", packet(ok, {moof}), "HEVC MP4 分片结构无效"},
      {"mdat head cut", packet(ok, {moof, Bytes{0, 0, 0, 9, 'm', 'd'}}), "HEVC MP4 分片结构无效"},
      {"mdat of size 8", packet(ok, {moof, box("mdat", 0)}), "HEVC MP4 box 大小无效"},
      {"mdat past the end", packet(ok, {moof, Bytes{0, 0, 0, 20, 'm', 'd', 'a', 't', 1}}), "HEVC MP4 box 大小无效"},
      {"one trailing byte", packet(ok, {moof, mdat, Bytes{0}}), "HEVC 分片存在多余数据"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.bytes), c.text) << c.name;
}
