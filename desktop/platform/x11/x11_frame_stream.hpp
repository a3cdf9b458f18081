// One capture stream of an X display; see X11FrameSource.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/clock.hpp"
#include "desktop/platform/frame_source.hpp"
#include "desktop/platform/serial_queue.hpp"
#include "desktop/platform/x11/x11_grabber.hpp"

namespace larkspire::desktop::x11 {

class X11FrameStream final : public FrameStream {
 public:
  X11FrameStream(std::string display, StreamConfig config, std::weak_ptr<StreamOutput> output,
                 std::shared_ptr<SerialQueue> queue, std::shared_ptr<SerialQueue> helper,
                 std::shared_ptr<Clock> clock);
  ~X11FrameStream() override;

  void startCapture(std::function<void(std::optional<std::string> error)> done) override;
  void stopCapture() override;

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace larkspire::desktop::x11
