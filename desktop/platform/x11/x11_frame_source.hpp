// The frame source of an X display. The content query and the start of a stream (a
// connection of the stream's own, shared memory, damage and cursor reports) run on a
// helper thread, so their answers reach the capture later, as the capture expects of
// asynchronous steps. A running stream ticks at its frame rate on the capture's queue:
// it reads the monitor only when something may have changed (damage inside it, the
// pointer moved, a new cursor image, or a full read at least once a second), and tells
// the capture "idle" whenever the pixels and the cursor are what it saw last.
#pragma once

#include <memory>
#include <string>

#include "desktop/platform/clock.hpp"
#include "desktop/platform/frame_source.hpp"
#include "desktop/platform/serial_queue.hpp"
#include "desktop/platform/x11/x11_connection.hpp"

namespace larkspire::desktop::x11 {

class X11FrameSource final : public FrameSource {
 public:
  // `display` empty: $DISPLAY.
  X11FrameSource(std::string display, std::shared_ptr<Clock> clock);

  void shareableDisplays(std::function<void(kit::Result<std::vector<DisplayId>>)> done) override;
  kit::Result<std::unique_ptr<FrameStream>> createStream(const StreamConfig& config,
                                                         std::weak_ptr<StreamOutput> output,
                                                         std::shared_ptr<SerialQueue> queue) override;

 private:
  std::string display_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Connection> queries_;
  std::shared_ptr<SerialQueue> helper_;
};

}  // namespace larkspire::desktop::x11
