// What the engine asks about the screen, the permissions and the session before it
// captures or injects: the questions a desktop host answers through its window system.
// Every call is safe from any thread and never throws; a window system that cannot be
// reached answers "no" (not allowed, not trusted, no displays, offline).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::desktop {

// Identifies one display for as long as it stays connected (X11: the RandR monitor's
// name atom). 0 means "no display".
using DisplayId = std::uint32_t;

// In points; on X11 a point is a pixel.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct DisplayInfo {
  DisplayId id = 0;
  std::string name;
  Rect bounds;
  int pixelWidth = 0;
  bool primary = false;
};

// The console session as the engine needs it before it touches the clipboard.
struct SessionState {
  bool onConsole = false;
  bool locked = false;
};

class DisplayProbe {
 public:
  virtual ~DisplayProbe() = default;
  // Screen capture is possible at all (the screen-recording permission).
  virtual bool captureAllowed() = 0;
  // Synthetic input will be accepted (the accessibility permission).
  virtual bool inputTrusted() = 0;
  // The main display (primary, else the first); 0 when there is none.
  virtual DisplayId mainDisplay() = 0;
  // Every display, main display first.
  virtual std::vector<DisplayInfo> displays() = 0;
  // Empty rectangle when the display is unknown.
  virtual Rect bounds(DisplayId id) = 0;
  virtual int pixelWidth(DisplayId id) = 0;
  virtual bool online(DisplayId id) = 0;
  // The display shows nothing to a viewer (screen saver active or powered down).
  virtual bool asleep(DisplayId id) = 0;
  // None when there is no session to ask about.
  virtual std::optional<SessionState> session() = 0;
};

}  // namespace larkspire::desktop
