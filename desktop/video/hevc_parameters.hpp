// Reading what the encoder hands over: the hvcC record (HEVCDecoderConfigurationRecord)
// into the MIME codecs text the browser checks, and each frame's NAL units, of which the
// parameter sets are dropped because the initialization segment already carries them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace larkspire::desktop {

// "hvc1." ...; throws MediaError.
std::string parseHvcC(std::span<const std::uint8_t> record);

// The frame's 4-byte-length-prefixed NAL units without VPS, SPS and PPS; the frame
// unchanged when it holds none of them. Throws MediaError.
std::vector<std::uint8_t> checkNALUnits(std::vector<std::uint8_t> frame);

}  // namespace larkspire::desktop
