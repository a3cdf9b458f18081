// The X side of one capture stream, on a connection of its own: the chosen monitor's
// rectangle read into memory the server writes directly (MIT-SHM; a plain GetImage
// where the server cannot share memory with us), damage reports for that rectangle,
// the pointer and its cursor image (XFixes), the screen saver and power state, and
// layout changes (RandR). Used from one thread at a time.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/platform/display_probe.hpp"
#include "desktop/platform/pixels.hpp"
#include "kit/result.hpp"

namespace larkspire::desktop::x11 {

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// One grabbed screen image (BGRX, rows of width x 4 bytes). A frame handed on holds it,
// so its memory lives as long as that frame does, even past its stream.
class GrabImage {
 public:
  ~GrabImage();
  GrabImage(const GrabImage&) = delete;
  GrabImage& operator=(const GrabImage&) = delete;
  std::uint8_t* data() const { return data_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }

 private:
  friend class Grabber;
  GrabImage() = default;
  int width_ = 0, height_ = 0;
  std::uint8_t* data_ = nullptr;
  void* shmAddress_ = nullptr;  // attached shared memory, or none
  std::uint32_t segment_ = 0;   // the server's name for it
  void* reply_ = nullptr;       // the GetImage reply the pixels are in, without MIT-SHM
};

class Grabber {
 public:
  // `display` empty: $DISPLAY. Fails with a description to show.
  static kit::Result<std::unique_ptr<Grabber>> open(const std::string& display, DisplayId monitor);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  bool broken() const;
  const PixelRect& monitor() const { return monitor_; }
  bool sharedMemory() const { return shm_; }
  bool tracksDamage() const { return damage_ != 0; }

  // What the server reported since the last call: drawing inside the monitor, a new
  // cursor image, a change of the screen layout.
  struct Changes {
    bool damage = false, cursor = false, layout = false;
  };
  Changes takeChanges();

  // The monitor's current rectangle; none when it is gone (or the connection is).
  std::optional<PixelRect> readMonitor();
  void setMonitor(const PixelRect& r) { monitor_ = r; }

  struct State {
    int pointerX = 0, pointerY = 0;  // on the screen
    bool pointerOnScreen = false;
    bool blank = false;  // screen saver on, or the monitor powered down
    std::optional<pixels::CursorImage> cursor;
  };
  // One round trip; none when the connection broke.
  std::optional<State> queryState(bool withCursorImage);

  // An image of the monitor's current size, for `grab`. None when the memory cannot
  // be had.
  std::shared_ptr<GrabImage> newImage();
  // Tells the server to stop writing into `image` (its memory stays with its holders).
  void retire(GrabImage& image);
  // Damage from now on is reported again; the next grab sees everything drawn before.
  void rearmDamage();
  // Reads the monitor rectangle into `image` (which has the monitor's size).
  bool grab(GrabImage& image);

 private:
  Grabber() = default;
  kit::Status setUp(DisplayId monitor);

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  DisplayId monitorId_ = 0;
  PixelRect monitor_;
  bool randrMonitors_ = false;
  std::uint8_t randrEvent_ = 0;
  bool shm_ = false;
  std::uint32_t damage_ = 0;
  std::uint8_t damageEvent_ = 0;
  bool xfixes_ = false;
  std::uint8_t xfixesEvent_ = 0;
  bool screensaver_ = false;
  bool dpms_ = false;
};

}  // namespace larkspire::desktop::x11
