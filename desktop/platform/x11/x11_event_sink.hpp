// Synthetic input over XTest: the server takes each event as if it came from its own core
// pointer and keyboard. Requests are sent without waiting for a reply (posting never waits
// for delivery), except where the server's state must be read first: the keyboard mapping
// and a key's auto-repeat setting.
//
// What X does differently from the event model the engine posts in:
// - X has no modifier flags on a synthetic event: the server derives an event's state from
//   the keys and buttons held down, and every key the viewer holds was pressed here, so
//   the flags the engine passes are already the server's state and are not used.
// - X has no click count: clients tell double and triple clicks from the timing of the
//   presses, so the engine's click state is not used either.
// - The wheel moves in steps (buttons 4/5 vertical, 6/7 horizontal), see WheelSteps.
// - While the viewer holds a key its server auto-repeat is off: the viewer's own repeats
//   arrive as requests and are posted as release + press, as X repeats look.
//
// All state below is touched only inside the connection's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/platform/event_sink.hpp"
#include "desktop/platform/x11/wheel_steps.hpp"
#include "desktop/platform/x11/x11_connection.hpp"
#include "desktop/platform/x11/x11_keymap.hpp"

namespace larkspire::desktop::x11 {

class X11EventSink final : public EventSink {
 public:
  explicit X11EventSink(std::shared_ptr<Connection> connection);
  // Keys still down released, auto-repeat and borrowed keycodes given back.
  ~X11EventSink() override;

  bool postMouse(MouseEventType type, Point at, int button, int clickState, std::uint64_t flags) override;
  bool postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) override;
  bool postKey(std::uint16_t keyCode, bool down, bool autorepeat, std::uint64_t flags) override;
  bool postText(std::u16string_view chunk) override;
  void endText() override;
  void heldInputReleased() override;
  std::optional<Point> cursorPosition() override;

  // One round trip: returns once the server has handled every request sent before.
  bool sync();

  // A client reads the keyboard mapping when it comes to the change in its queue (or, left
  // to Xlib, at its next key), not when the server sends it, and reads what the mapping is
  // then; X tells no other client when that was. So a run of text first remaps every
  // borrowed keycode it needs, in one burst, then types; the next burst of remaps waits
  // this long after the server has passed on the previous run's last key, which is what
  // a client is given to catch up...
  static constexpr std::chrono::milliseconds kRemapSettle{100};
  // (longer while the server answers slowly, up to this)
  static constexpr std::chrono::milliseconds kRemapSettleMax{1000};
  // ...and the borrowed keycodes are given back (NoSymbol again) this long after their
  // last use, by a timer of the sink's own, so that the engine's lock is not held for it.
  static constexpr std::chrono::milliseconds kGiveBackDelay{1000};

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Borrowed {
    xcb_keycode_t keycode;
    xcb_keysym_t keysym = XCB_NO_SYMBOL;  // what it types now; NoSymbol: nothing
    SteadyTime lastUse{};
  };
  // The mapping as one text found it.
  struct TextSession {
    Keymap keymap;
    std::optional<xcb_keycode_t> shift;
  };

  void adopt(Handle& h);
  const Keymap* keymap(Handle& h);
  std::optional<xcb_keycode_t> keycodeFor(Handle& h, std::uint16_t macKeyCode);
  void fakeKey(Handle& h, bool press, xcb_keycode_t keycode);
  void tap(Handle& h, xcb_keycode_t keycode);
  void autoRepeatOff(Handle& h, xcb_keycode_t keycode);
  void restoreAutoRepeat(Handle& h, xcb_keycode_t keycode);
  void releaseLeftovers(Handle& h);
  void startText(const Keymap& k);
  bool typeChunk(Handle& h, TextSession& s, std::u16string_view chunk);
  std::vector<xcb_keycode_t> borrowedKeycodes() const;
  // Gives back every borrowed keycode whose last use is at least `delay` ago.
  void giveBack(Handle& h, std::chrono::milliseconds delay);
  void scheduleGiveBack(SteadyTime at);
  void runGiveBackTimer();
  static bool flushed(Handle& h);
  // Returns once the server has handled every request sent before.
  static bool roundTrip(Handle& h);

  std::shared_ptr<Connection> connection_;
  std::uint64_t generation_ = 0;
  bool evdev_ = false;
  std::optional<Keymap> keymap_;                       // for servers without evdev numbering
  std::map<std::uint16_t, xcb_keycode_t> downKeys_;    // macOS key code -> keycode pressed
  std::vector<xcb_keycode_t> repeatTurnedOff_;         // keys whose auto-repeat we switched off
  WheelSteps vertical_, horizontal_;
  std::optional<TextSession> text_;
  std::vector<Borrowed> borrowed_;                     // kept from text to text until given back
  std::optional<SteadyTime> lastRemapRun_;             // when the last run with remaps ended
  std::chrono::steady_clock::duration catchUp_{};      // what a client needs to read that run's remaps

  // The give-back timer; its lock is taken after the connection's, never before.
  std::mutex timerLock_;
  std::condition_variable timerWake_;
  std::optional<SteadyTime> giveBackAt_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace larkspire::desktop::x11
