#include "desktop/video/mp4_writer.hpp"

#include <cstring>

#include "desktop/video/hevc_parameters.hpp"
#include "desktop/video/media_error.hpp"

namespace larkspire::desktop {

namespace {

// A payload written field by field.
class Payload {
 public:
  Payload& u8(std::uint8_t v) { return put(v, 1); }
  Payload& u16(std::uint16_t v) { return put(v, 2); }
  Payload& u32(std::uint32_t v) { return put(v, 4); }
  Payload& u64(std::uint64_t v) { return put(v, 8); }
  Payload& zeros(std::size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  Payload& text(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Payload& bytes(std::span<const std::uint8_t> s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  // The version and flags that open a full box.
  Payload& full(std::uint8_t version, std::uint32_t flags) { return u8(version).put(flags, 3); }
  Payload& matrix() {
    const std::uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (auto v : unity) u32(v);
    return *this;
  }
  const Mp4Bytes& data() const { return b_; }

 private:
  Payload& put(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b_.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  Mp4Bytes b_;
};

Mp4Bytes box(std::string_view type, const Payload& p) { return makeBox(type, p.data()); }

Mp4Bytes join(std::initializer_list<Mp4Bytes> parts) {
  Mp4Bytes out;
  std::size_t n = 0;
  for (auto& p : parts) n += p.size();
  out.reserve(n);
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Mp4Bytes trackFragment(std::uint32_t sequence, std::uint64_t decodeTime, std::uint32_t duration,
                       std::uint32_t sampleSize, bool keyFrame, std::uint32_t dataOffset) {
  auto mfhd = box("mfhd", Payload().full(0, 0).u32(sequence));
  auto tfhd = box("tfhd", Payload().full(0, 0x020000).u32(1));
  auto tfdt = box("tfdt", Payload().full(1, 0).u64(decodeTime));
  auto trun = box("trun", Payload()
                              .full(0, 0x000701)
                              .u32(1)
                              .u32(dataOffset)
                              .u32(duration)
                              .u32(sampleSize)
                              .u32(keyFrame ? 0x02000000 : 0x01010000));
  return makeBox("moof", join({mfhd, makeBox("traf", join({tfhd, tfdt, trun}))}));
}

}  // namespace

Mp4Bytes makeBox(std::string_view type, std::span<const std::uint8_t> payload) {
  Mp4Bytes out;
  out.reserve(payload.size() + 8);
  auto size = bigEndianLength(std::uint32_t(payload.size() + 8));
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::array<std::uint8_t, 4> bigEndianLength(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

Mp4Bytes initializationSegment(int width, int height, std::uint32_t timescale, std::span<const std::uint8_t> hvcC) {
  parseHvcC(hvcC);
  if (width < 2 || width > 8192 || height < 2 || height > 8192 || timescale == 0)
    throw MediaError("HEVC 视频尺寸或时基无效");
  const auto w = std::uint16_t(width), h = std::uint16_t(height);

  auto ftyp = box("ftyp", Payload().text("iso6").u32(1).text("iso6").text("mp41").text("hvc1"));
  auto mvhd = box("mvhd", Payload()
                              .full(0, 0)
                              .u32(0)
                              .u32(0)
                              .u32(timescale)
                              .u32(0)
                              .u32(0x00010000)
                              .u16(0x0100)
                              .zeros(2 + 8)
                              .matrix()
                              .zeros(24)
                              .u32(2));
  auto tkhd = box("tkhd", Payload()
                              .full(0, 0x000007)
                              .u32(0)
                              .u32(0)
                              .u32(1)
                              .u32(0)
                              .u32(0)
                              .zeros(8)
                              .u16(0)
                              .u16(0)
                              .u16(0)
                              .u16(0)
                              .matrix()
                              .u32(std::uint32_t(w) << 16)
                              .u32(std::uint32_t(h) << 16));
  auto mdhd = box("mdhd", Payload().full(0, 0).u32(0).u32(0).u32(timescale).u32(0).u16(0x55C4).u16(0));
  auto hdlr = box("hdlr", Payload().full(0, 0).u32(0).text("vide").zeros(12).text("Larkspire Video").u8(0));
  auto vmhd = box("vmhd", Payload().full(0, 1).u16(0).zeros(6));
  auto url = box("url ", Payload().full(0, 1));
  auto dinf = makeBox("dinf", box("dref", Payload().full(0, 0).u32(1).bytes(url)));
  auto hvc1 = box("hvc1", Payload()
                              .zeros(6)
                              .u16(1)
                              .zeros(16)
                              .u16(w)
                              .u16(h)
                              .u32(0x00480000)
                              .u32(0x00480000)
                              .u32(0)
                              .u16(1)
                              .zeros(32)
                              .u16(0x0018)
                              .u16(0xFFFF)
                              .bytes(makeBox("hvcC", hvcC)));
  auto stsd = box("stsd", Payload().full(0, 0).u32(1).bytes(hvc1));
  auto stts = box("stts", Payload().full(0, 0).u32(0));
  auto stsc = box("stsc", Payload().full(0, 0).u32(0));
  auto stsz = box("stsz", Payload().full(0, 0).u32(0).u32(0));
  auto stco = box("stco", Payload().full(0, 0).u32(0));
  auto stbl = makeBox("stbl", join({stsd, stts, stsc, stsz, stco}));
  auto minf = makeBox("minf", join({vmhd, dinf, stbl}));
  auto mdia = makeBox("mdia", join({mdhd, hdlr, minf}));
  auto trak = makeBox("trak", join({tkhd, mdia}));
  auto trex = box("trex", Payload().full(0, 0).u32(1).u32(1).u32(0).u32(0).u32(0));
  auto moov = makeBox("moov", join({mvhd, trak, makeBox("mvex", trex)}));
  return join({ftyp, moov});
}

void mediaFragment(Mp4Bytes& out, std::uint32_t sequence, std::uint64_t decodeTime, std::uint32_t duration,
                   std::span<const std::uint8_t> sample, bool keyFrame) {
  const auto size = std::uint32_t(sample.size());
  // The data offset counts the moof itself, so the moof is measured first.
  auto probe = trackFragment(sequence, decodeTime, duration, size, keyFrame, 0);
  auto moof = trackFragment(sequence, decodeTime, duration, size, keyFrame, std::uint32_t(probe.size() + 8));
  out.insert(out.end(), moof.begin(), moof.end());
  auto head = bigEndianLength(8 + size);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), {'m', 'd', 'a', 't'});
  out.insert(out.end(), sample.begin(), sample.end());
}

}  // namespace larkspire::desktop
