#include "desktop/platform/x265/hvcc_record.hpp"

#include <optional>

namespace larkspire::desktop::x265 {

namespace {

// Reads bits of an RBSP, most significant first; reading past the end marks it failed.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> b) : b_(b) {}
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= b_.size() * 8) {
        failed_ = true;
        return 0;
      }
      v = v << 1 | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  void skip(std::size_t n) {
    pos_ += n;
    if (pos_ > b_.size() * 8) failed_ = true;
  }
  // Exp-Golomb, unsigned.
  std::uint32_t ue() {
    int zeros = 0;
    while (!failed_ && bits(1) == 0) {
      if (++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return (std::uint32_t(1) << zeros) - 1 + bits(zeros);
  }
  std::size_t bytePos() const { return pos_ / 8; }
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

struct SpsFields {
  std::uint8_t profileTierLevel[12];  // general_profile_space ... general_level_idc
  unsigned maxSubLayersMinus1 = 0;
  bool temporalIdNesting = false;
  unsigned chromaFormat = 1;
  unsigned bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;
};

std::optional<SpsFields> readSps(std::span<const std::uint8_t> nal) {
  if (nal.size() < 3) return std::nullopt;
  auto rbsp = unescapeRbsp(nal.subspan(2));
  BitReader r(rbsp);
  SpsFields f;
  r.bits(4);  // sps_video_parameter_set_id
  f.maxSubLayersMinus1 = r.bits(3);
  f.temporalIdNesting = r.bits(1) != 0;
  // The general profile_tier_level is byte-aligned here and copied raw.
  if (rbsp.size() < 13) return std::nullopt;
  for (int i = 0; i < 12; ++i) f.profileTierLevel[i] = rbsp[1 + i];
  r.skip(96);
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (unsigned i = 0; i < f.maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.bits(1) != 0;
    levelPresent[i] = r.bits(1) != 0;
  }
  if (f.maxSubLayersMinus1 > 0)
    for (unsigned i = f.maxSubLayersMinus1; i < 8; ++i) r.bits(2);
  for (unsigned i = 0; i < f.maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
  r.ue();  // sps_seq_parameter_set_id
  f.chromaFormat = r.ue();
  if (f.chromaFormat == 3) r.bits(1);  // separate_colour_plane_flag
  r.ue();                             // pic_width_in_luma_samples
  r.ue();                             // pic_height_in_luma_samples
  if (r.bits(1)) {                    // conformance_window_flag
    for (int i = 0; i < 4; ++i) r.ue();
  }
  f.bitDepthLumaMinus8 = r.ue();
  f.bitDepthChromaMinus8 = r.ue();
  if (r.failed() || f.chromaFormat > 3 || f.bitDepthLumaMinus8 > 7 || f.bitDepthChromaMinus8 > 7) return std::nullopt;
  return f;
}

void put16(std::vector<std::uint8_t>& b, std::size_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

}  // namespace

std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (std::uint8_t byte : nal) {
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

kit::Result<std::vector<std::uint8_t>> buildHvcC(const ParameterSets& sets) {
  for (auto* nal : {&sets.vps, &sets.sps, &sets.pps})
    if (nal->size() < 2 || nal->size() > 0xFFFF) return kit::fail("parameter set missing or too large");
  auto sps = readSps(sets.sps);
  if (!sps) return kit::fail("SPS unreadable");

  std::vector<std::uint8_t> b;
  b.reserve(23 + 3 * 5 + sets.vps.size() + sets.sps.size() + sets.pps.size());
  b.push_back(1);  // configurationVersion
  b.insert(b.end(), sps->profileTierLevel, sps->profileTierLevel + 12);
  put16(b, 0xF000);                               // reserved, min_spatial_segmentation_idc 0
  b.push_back(0xFC);                              // reserved, parallelismType 0 (unknown)
  b.push_back(std::uint8_t(0xFC | sps->chromaFormat));
  b.push_back(std::uint8_t(0xF8 | sps->bitDepthLumaMinus8));
  b.push_back(std::uint8_t(0xF8 | sps->bitDepthChromaMinus8));
  put16(b, 0);                                    // avgFrameRate unspecified
  b.push_back(std::uint8_t((sps->maxSubLayersMinus1 + 1) << 3 | (sps->temporalIdNesting ? 4 : 0) | 3));
  b.push_back(3);                                 // numOfArrays
  const std::pair<int, const std::vector<std::uint8_t>*> arrays[] = {{32, &sets.vps}, {33, &sets.sps}, {34, &sets.pps}};
  for (auto [type, nal] : arrays) {
    b.push_back(std::uint8_t(0x80 | type));  // array_completeness: every set of its kind is here
    put16(b, 1);
    put16(b, nal->size());
    b.insert(b.end(), nal->begin(), nal->end());
  }
  return b;
}

}  // namespace larkspire::desktop::x265
