// The fragmented MP4 the viewer's media source buffer takes: an initialization segment
// (ftyp + moov with one HEVC video track, hvcC inside) built once per hvcC record, and
// one fragment (moof + mdat) per encoded frame. All integers big-endian; the timescale
// is fps x 1000 and every sample lasts 1000 units.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace larkspire::desktop {

using Mp4Bytes = std::vector<std::uint8_t>;

// size (payload + 8), type, payload.
Mp4Bytes makeBox(std::string_view type, std::span<const std::uint8_t> payload);
std::array<std::uint8_t, 4> bigEndianLength(std::uint32_t n);

// ftyp followed by moov; throws MediaError for a bad record, a size outside 2...8192 or a
// timescale of 0.
Mp4Bytes initializationSegment(int width, int height, std::uint32_t timescale, std::span<const std::uint8_t> hvcC);

// Appends moof and mdat holding one sample to `out`.
void mediaFragment(Mp4Bytes& out, std::uint32_t sequence, std::uint64_t decodeTime, std::uint32_t duration,
                   std::span<const std::uint8_t> sample, bool keyFrame);

// What a fragment adds to a buffer besides its sample: moof and the mdat head.
inline constexpr std::size_t kFragmentOverhead = 100 + 8;

}  // namespace larkspire::desktop
