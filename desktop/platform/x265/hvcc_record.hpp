// The HEVCDecoderConfigurationRecord (hvcC) that the MP4 sample entry carries, built from
// an encoder's parameter sets: the profile, tier and level bytes and the chroma and bit
// depth fields come from the SPS, and the three sets go in as one array each.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kit/result.hpp"

namespace larkspire::desktop::x265 {

// NAL units without start code or length prefix, each starting with its 2-byte header.
struct ParameterSets {
  std::vector<std::uint8_t> vps, sps, pps;
};

// 4-byte NAL lengths; the error names what in the SPS could not be read.
kit::Result<std::vector<std::uint8_t>> buildHvcC(const ParameterSets& sets);

// The payload of a NAL unit with its emulation-prevention bytes (00 00 03) taken out.
std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> nal);

}  // namespace larkspire::desktop::x265
