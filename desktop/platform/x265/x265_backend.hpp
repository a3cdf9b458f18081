// HEVC through x265, the software encoder, behind the engine's HEVC backend interface:
// preset ultrafast, tune zerolatency (no B-frames, no lookahead, one frame thread),
// profile main, average bit rate, a closed GOP with a key frame every `fps` frames,
// length-prefixed NAL units without repeated headers, and VUI BT.601 video range to
// match the capture's conversion. Each session encodes on a worker thread of its own.
#pragma once

#include <memory>

#include "desktop/platform/hevc_backend.hpp"

namespace larkspire::desktop::x265 {

struct X265Options {
  // x265's worker pool; 0 takes min(cores, 4), which keeps a 2-core machine from being
  // oversubscribed by its own encoder while leaving larger ones headroom for capture.
  int threads = 0;
  // Frames encoded at once; 0 takes one, so every frame's output comes back before the
  // next is submitted (more frame threads buy throughput on many cores with a frame of
  // latency each, and little on two cores, where the wavefront already fills both).
  int frameThreads = 0;
};

std::shared_ptr<HevcBackend> makeX265Backend(X265Options options = {});

}  // namespace larkspire::desktop::x265
