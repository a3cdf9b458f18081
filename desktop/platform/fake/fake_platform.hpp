// A scriptable platform for tests: states an X server cannot show (display offline or
// asleep, locked session, missing permissions, several displays), events recorded
// instead of posted, an in-memory clipboard, and a capture whose snapshot is set by hand.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/capture/capture.hpp"
#include "desktop/platform/platform.hpp"

namespace larkspire::desktop::fake {

class FakeDisplayProbe final : public DisplayProbe {
 public:
  struct State {
    bool captureAllowed = true;
    bool inputTrusted = true;
    std::vector<DisplayInfo> displays{{1, "fake-1", {0, 0, 1512, 982}, 3024, true}};
    std::set<DisplayId> offline;
    std::set<DisplayId> asleep;
    std::optional<SessionState> session = SessionState{true, false};
  };
  template <class F>
  void edit(F f) {
    std::lock_guard lk(m_);
    f(s_);
  }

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
  const DisplayInfo* findLocked(DisplayId id) const;
  std::mutex m_;
  State s_;
};

// One posted event, as text: "key 56 up flags=0", "mouse leftUp 0 (10,20) clicks=1 flags=0".
class FakeEventSink final : public EventSink {
 public:
  bool postMouse(MouseEventType type, Point at, int button, int clickState, std::uint64_t flags) override;
  bool postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t flags) override;
  bool postKey(std::uint16_t keyCode, bool down, bool autorepeat, std::uint64_t flags) override;
  bool postText(std::u16string_view chunk) override;
  std::optional<Point> cursorPosition() override;

  std::vector<std::string> events();
  void setCursor(Point p);
  void failAll(bool fail);

 private:
  std::mutex m_;
  std::vector<std::string> events_;
  Point cursor_{};
  bool fail_ = false;
};

// An in-memory clipboard that tests fill by hand: several types at once, an owner that
// never answers, a change by someone else in the middle of a read, a refused write.
class FakeClipboardStore final : public ClipboardStore {
 public:
  std::int64_t changeCount() override;
  std::set<ClipboardType> offered(Deadline deadline) override;
  std::optional<std::vector<std::uint8_t>> read(ClipboardType type, std::size_t cap, Deadline deadline) override;
  bool write(ClipboardType type, std::vector<std::uint8_t> bytes) override;

  // Another program's copy: these contents, one change.
  void set(std::map<ClipboardType, std::vector<std::uint8_t>> items);
  std::map<ClipboardType, std::vector<std::uint8_t>> items();
  // Offered, but reading waits for the deadline and gives nothing.
  void setSilent(bool silent);
  // The next read of content counts one change by someone else.
  void changeOnNextRead();
  void refuseWrites(bool refuse);
  int writes();

 private:
  std::mutex m_;
  std::int64_t changes_ = 0;
  std::map<ClipboardType, std::vector<std::uint8_t>> items_;
  bool silent_ = false;
  bool changeOnRead_ = false;
  bool refuse_ = false;
  int writes_ = 0;
};

class FakeCapture final : public Capture {
 public:
  struct Start {
    DisplayId display;
    CaptureMedia media;
    int maxWidth, fps;
    double quality;
  };
  void startCapture(DisplayId display, CaptureMedia media, int maxWidth, int fps, double quality) override;
  void stopCapture() override;
  CaptureSnapshot snapshot() override;
  bool frameReady() override;
  SharedBytes takeJpeg() override;
  Bytes takePacket() override;

  // A stored JPEG (active, ready) or none.
  void setFrame(Bytes jpeg);
  void setSnapshot(CaptureSnapshot s);
  void queuePacket(Bytes packet);
  std::vector<Start> starts();
  int stops();

 private:
  std::mutex m_;
  CaptureSnapshot snap_;
  std::deque<Bytes> packets_;
  std::vector<Start> starts_;
  int stops_ = 0;
};

struct FakePlatform {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeDisplayProbe> display = std::make_shared<FakeDisplayProbe>();
  std::shared_ptr<FakeEventSink> events = std::make_shared<FakeEventSink>();
  std::shared_ptr<FakeClipboardStore> clipboard = std::make_shared<FakeClipboardStore>();

  Platform platform() const {
    Platform p;
    p.clock = clock;
    p.display = display;
    p.events = events;
    p.clipboard = clipboard;
    return p;
  }
};

}  // namespace larkspire::desktop::fake
