// The debug video stream: the desktop's HEVC stream as one long fragmented-MP4 answer
// for an ordinary player, behind the secret debug token, in the one viewer slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "debug_query.hpp"
#include "http_answer.hpp"
#include "kit/result.hpp"
#include "kit/watch.hpp"
#include "request.hpp"

namespace lk {

// Holds the viewer slot for one playback; letting it go tells the desktop engine that
// the stream ended and clears the `debugConnected` flag.
class PlaybackLease {
 public:
  PlaybackLease(AppStatePtr st, kit::SemaphorePermit permit);
  ~PlaybackLease();
  PlaybackLease(const PlaybackLease&) = delete;
  PlaybackLease& operator=(const PlaybackLease&) = delete;

 private:
  AppStatePtr st_;
  kit::SemaphorePermit permit_;
};

// The next packet from the desktop engine: its bytes, nothing when the stop signal is
// set, or an error text. Polls while the engine has none ready.
kit::awaitable<kit::Result<std::optional<std::vector<std::uint8_t>>>> next_packet(AppStatePtr st,
                                                                               kit::WatchReceiver<bool>& stop);

// The status and headers of the stream's answer.
HttpAnswer media_response();

// GET (and HEAD) /debug/stream.mp4.
kit::awaitable<HttpAnswer> debug_stream_handler(const AppStatePtr& st, Request& r);

}  // namespace lk
