// The display probe over X11: capture is allowed when the root window can be read, input
// is trusted when XTEST is there, displays are RandR monitors.
#pragma once

#include <memory>

#include "desktop/platform/display_probe.hpp"
#include "desktop/platform/x11/x11_connection.hpp"
#include "desktop/platform/x11/x11_monitors.hpp"

namespace larkspire::desktop::x11 {

class X11DisplayProbe final : public DisplayProbe {
 public:
  explicit X11DisplayProbe(std::shared_ptr<Connection> connection);

  bool captureAllowed() override;
  bool inputTrusted() override;
  DisplayId mainDisplay() override;
  std::vector<DisplayInfo> displays() override;
  Rect bounds(DisplayId id) override;
  int pixelWidth(DisplayId id) override;
  bool online(DisplayId id) override;
  bool asleep(DisplayId id) override;
  std::optional<SessionState> session() override;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace larkspire::desktop::x11
