#include "desktop/platform/x11/x11_event_sink.hpp"

#include <X11/keysym.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "desktop/platform/x11/text_keysyms.hpp"
#include "desktop/platform/x11/x11_key_table.hpp"

namespace larkspire::desktop::x11 {

namespace {

std::int16_t coordinate(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::lround(v), long(std::numeric_limits<std::int16_t>::min()),
                                              long(std::numeric_limits<std::int16_t>::max())));
}

// The engine's buttons (0 left, 1 right, 2 center) as X numbers them.
std::uint8_t xButton(int button) { return button == 1 ? 3 : button == 2 ? 2 : 1; }

bool isPress(MouseEventType t) {
  return t == MouseEventType::leftDown || t == MouseEventType::rightDown || t == MouseEventType::otherDown;
}
bool isRelease(MouseEventType t) {
  return t == MouseEventType::leftUp || t == MouseEventType::rightUp || t == MouseEventType::otherUp;
}

void fake(Handle& h, std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
  xcb_test_fake_input(h.c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? h.screen->root : XCB_NONE, x,
                      y, XCB_NONE);
}

// The code points of one chunk; a surrogate without its partner types nothing.
std::vector<char32_t> codePoints(std::u16string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (u < 0xD800 || u > 0xDFFF) {
      out.push_back(u);
    }
  }
  return out;
}

}  // namespace

X11EventSink::X11EventSink(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)), timer_([this] { runGiveBackTimer(); }) {}

X11EventSink::~X11EventSink() {
  {
    std::lock_guard lk(timerLock_);
    stopping_ = true;
  }
  timerWake_.notify_all();
  timer_.join();
  connection_->with([this](Handle& h) {
    if (h.generation != generation_) return false;  // another server: nothing of ours is on it
    giveBack(h, std::chrono::milliseconds(0));
    releaseLeftovers(h);
    return flushed(h);
  });
}

bool X11EventSink::flushed(Handle& h) { return xcb_flush(h.c) > 0 && !xcb_connection_has_error(h.c); }

bool X11EventSink::roundTrip(Handle& h) {
  auto* r = xcb_get_input_focus_reply(h.c, xcb_get_input_focus(h.c), nullptr);
  std::free(r);
  return r != nullptr;
}

void X11EventSink::adopt(Handle& h) {
  // Events nobody asked for still arrive (every client is told of keymap changes); they
  // would pile up in this connection's queue.
  while (xcb_generic_event_t* e = xcb_poll_for_event(h.c)) {
    if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY) keymap_.reset();
    std::free(e);
  }
  if (h.generation == generation_) return;
  // A new server: what was held or borrowed on the old one went with it.
  generation_ = h.generation;
  downKeys_.clear();
  repeatTurnedOff_.clear();
  vertical_.reset();
  horizontal_.reset();
  text_.reset();
  borrowed_.clear();
  lastRemapRun_.reset();
  catchUp_ = {};
  keymap_.reset();
  const Keymap* k = keymap(h);
  evdev_ = k && k->evdevNumbering();
}

const Keymap* X11EventSink::keymap(Handle& h) {
  if (!keymap_) keymap_ = Keymap::fetch(h.c);
  return keymap_ ? &*keymap_ : nullptr;
}

std::optional<xcb_keycode_t> X11EventSink::keycodeFor(Handle& h, std::uint16_t macKeyCode) {
  auto key = xKeyFor(macKeyCode);
  if (!key) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(h.c);
  if (evdev_) {
    int keycode = key->evdev + kEvdevKeycodeOffset;
    if (keycode < setup->min_keycode || keycode > setup->max_keycode) return std::nullopt;
    return xcb_keycode_t(keycode);
  }
  const Keymap* k = keymap(h);
  if (!k) return std::nullopt;
  auto found = k->find(key->usKeysym);
  if (!found) return std::nullopt;
  return found->keycode;
}

void X11EventSink::fakeKey(Handle& h, bool press, xcb_keycode_t keycode) {
  fake(h, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
}

void X11EventSink::tap(Handle& h, xcb_keycode_t keycode) {
  fakeKey(h, true, keycode);
  fakeKey(h, false, keycode);
}

void X11EventSink::autoRepeatOff(Handle& h, xcb_keycode_t keycode) {
  if (std::find(repeatTurnedOff_.begin(), repeatTurnedOff_.end(), keycode) != repeatTurnedOff_.end()) return;
  auto* r = xcb_get_keyboard_control_reply(h.c, xcb_get_keyboard_control(h.c), nullptr);
  if (!r) return;
  const bool on = r->auto_repeats[keycode / 8] & (1u << (keycode % 8));
  std::free(r);
  if (!on) return;  // already off: nothing of ours to restore later
  const std::uint32_t values[] = {keycode, XCB_AUTO_REPEAT_MODE_OFF};
  xcb_change_keyboard_control(h.c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
  repeatTurnedOff_.push_back(keycode);
}

void X11EventSink::restoreAutoRepeat(Handle& h, xcb_keycode_t keycode) {
  auto it = std::find(repeatTurnedOff_.begin(), repeatTurnedOff_.end(), keycode);
  if (it == repeatTurnedOff_.end()) return;
  const std::uint32_t values[] = {keycode, XCB_AUTO_REPEAT_MODE_ON};
  xcb_change_keyboard_control(h.c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
  repeatTurnedOff_.erase(it);
}

void X11EventSink::releaseLeftovers(Handle& h) {
  // Keys whose release could not be posted when the engine let go of them.
  for (auto [mac, keycode] : downKeys_) fakeKey(h, false, keycode);
  downKeys_.clear();
  while (!repeatTurnedOff_.empty()) restoreAutoRepeat(h, repeatTurnedOff_.back());
}

bool X11EventSink::postMouse(MouseEventType type, Point at, int button, int, std::uint64_t) {
  return connection_
      ->with([&](Handle& h) {
        adopt(h);
        fake(h, XCB_MOTION_NOTIFY, 0 /* absolute */, coordinate(at.x), coordinate(at.y));
        if (isPress(type)) fake(h, XCB_BUTTON_PRESS, xButton(button));
        if (isRelease(type)) fake(h, XCB_BUTTON_RELEASE, xButton(button));
        return flushed(h);
      })
      .value_or(false);
}

bool X11EventSink::postScroll(std::int32_t wheel1, std::int32_t wheel2, std::uint64_t) {
  return connection_
      ->with([&](Handle& h) {
        adopt(h);
        auto steps = [&](int n, std::uint8_t positive, std::uint8_t negative) {
          for (int i = 0; i < std::abs(n); ++i) {
            fake(h, XCB_BUTTON_PRESS, n > 0 ? positive : negative);
            fake(h, XCB_BUTTON_RELEASE, n > 0 ? positive : negative);
          }
        };
        steps(vertical_.add(wheel1), 4, 5);    // up, down
        steps(horizontal_.add(wheel2), 6, 7);  // left, right
        return flushed(h);
      })
      .value_or(false);
}

bool X11EventSink::postKey(std::uint16_t keyCode, bool down, bool autorepeat, std::uint64_t) {
  return connection_
      ->with([&](Handle& h) {
        adopt(h);
        auto held = downKeys_.find(keyCode);
        if (!down) {
          std::optional<xcb_keycode_t> keycode;
          if (held != downKeys_.end()) keycode = held->second;
          else keycode = keycodeFor(h, keyCode);
          if (!keycode) return false;
          fakeKey(h, false, *keycode);
          restoreAutoRepeat(h, *keycode);
          if (held != downKeys_.end()) downKeys_.erase(held);
          return flushed(h);
        }
        if (held != downKeys_.end()) {
          // A repeat (or a second down) of a key that is down: as X repeats a key.
          (void)autorepeat;
          fakeKey(h, false, held->second);
          fakeKey(h, true, held->second);
          return flushed(h);
        }
        auto keycode = keycodeFor(h, keyCode);
        if (!keycode) return false;
        autoRepeatOff(h, *keycode);
        fakeKey(h, true, *keycode);
        downKeys_[keyCode] = *keycode;
        return flushed(h);
      })
      .value_or(false);
}

bool X11EventSink::postText(std::u16string_view chunk) {
  return connection_
      ->with([&](Handle& h) {
        adopt(h);
        if (!text_) {
          auto k = Keymap::fetch(h.c);
          if (!k) return false;
          startText(*k);
          TextSession s{std::move(*k), std::nullopt};
          if (auto shift = s.keymap.find(XK_Shift_L); shift && !shift->shift) s.shift = shift->keycode;
          text_ = std::move(s);
        }
        bool typed = typeChunk(h, *text_, chunk);
        return flushed(h) && typed;
      })
      .value_or(false);
}

void X11EventSink::startText(const Keymap& k) {
  // A keycode borrowed earlier stays ours while it still types what we gave it; one that
  // was remapped by someone else since (a new layout) is theirs again.
  std::vector<Borrowed> kept;
  for (const Borrowed& b : borrowed_) {
    auto [plain, shifted] = k.levels(b.keycode);
    if (b.keysym == XCB_NO_SYMBOL ? k.empty(b.keycode) : plain == b.keysym && shifted == b.keysym) kept.push_back(b);
  }
  for (xcb_keycode_t keycode : k.freeKeycodes())
    if (std::none_of(kept.begin(), kept.end(), [&](const Borrowed& b) { return b.keycode == keycode; }))
      kept.push_back({keycode});
  borrowed_ = std::move(kept);
}

std::vector<xcb_keycode_t> X11EventSink::borrowedKeycodes() const {
  std::vector<xcb_keycode_t> out;
  for (const Borrowed& b : borrowed_) out.push_back(b.keycode);
  return out;
}

bool X11EventSink::typeChunk(Handle& h, TextSession& s, std::u16string_view chunk) {
  struct Key {
    xcb_keycode_t keycode;
    bool shift;
  };
  std::vector<Key> run;
  std::vector<std::size_t> remaps;  // borrowed slots to map before the run types
  std::vector<bool> inRun(borrowed_.size(), false);
  std::vector<SteadyTime> previousUse(borrowed_.size());  // of a slot planned for a remap

  auto typeRun = [&] {
    if (!remaps.empty()) {
      // Clients must be done with the previous burst and with the characters the
      // remapped keycodes typed before.
      SteadyTime ready = lastRemapRun_.value_or(SteadyTime{});
      for (std::size_t i : remaps) ready = std::max(ready, previousUse[i]);
      ready += std::clamp<std::chrono::steady_clock::duration>(catchUp_, kRemapSettle, kRemapSettleMax);
      if (std::chrono::steady_clock::now() < ready) {
        xcb_flush(h.c);
        std::this_thread::sleep_until(ready);
      }
      for (std::size_t i : remaps) {
        // Both levels, so a Shift held elsewhere types the same character.
        const xcb_keysym_t syms[] = {borrowed_[i].keysym, borrowed_[i].keysym};
        xcb_change_keyboard_mapping(h.c, 1, borrowed_[i].keycode, 2, syms);
      }
    }
    for (const Key& k : run) {
      if (k.shift) fakeKey(h, true, *s.shift);
      tap(h, k.keycode);
      if (k.shift) fakeKey(h, false, *s.shift);
    }
    // A borrowed keycode's clock starts when the server has sent its keys on, not when
    // they were queued here: a server that is slow to read would otherwise take the
    // keys and the next remaps in one go, leaving the client no time in between.
    const auto sent = std::chrono::steady_clock::now();
    if (std::find(inRun.begin(), inRun.end(), true) != inRun.end()) roundTrip(h);
    const auto now = std::chrono::steady_clock::now();
    // A client that reads each change as it comes makes a round trip for each: on a
    // machine where the server is slow to answer, it needs longer to catch up.
    if (!remaps.empty()) catchUp_ = 2 * remaps.size() * (now - sent);
    for (std::size_t i = 0; i < borrowed_.size(); ++i)
      if (inRun[i]) borrowed_[i].lastUse = now;
    if (!remaps.empty()) lastRemapRun_ = now;
    run.clear();
    remaps.clear();
    std::fill(inRun.begin(), inRun.end(), false);
  };

  const std::vector<xcb_keycode_t> borrowedCodes = borrowedKeycodes();
  for (char32_t cp : codePoints(chunk)) {
    auto sym = keysymForCodePoint(cp);
    if (!sym) continue;
    if (auto found = s.keymap.find(*sym, borrowedCodes); found && (!found->shift || s.shift)) {
      run.push_back({found->keycode, found->shift});
      continue;
    }
    if (borrowed_.empty()) {
      typeRun();
      return false;
    }
    // A borrowed keycode that types it already (or will, once this run's remaps are sent).
    std::size_t slot = borrowed_.size();
    for (std::size_t i = 0; i < borrowed_.size() && slot == borrowed_.size(); ++i)
      if (borrowed_[i].keysym == *sym) slot = i;
    if (slot == borrowed_.size()) {
      // Else the one unused longest that this run does not need; when every one is
      // needed, the run is typed first.
      auto pick = [&] {
        std::size_t best = borrowed_.size();
        for (std::size_t i = 0; i < borrowed_.size(); ++i)
          if (!inRun[i] && (best == borrowed_.size() || borrowed_[i].lastUse < borrowed_[best].lastUse)) best = i;
        return best;
      };
      slot = pick();
      if (slot == borrowed_.size()) {
        typeRun();
        slot = pick();
      }
      previousUse[slot] = borrowed_[slot].keysym == XCB_NO_SYMBOL ? SteadyTime{} : borrowed_[slot].lastUse;
      borrowed_[slot].keysym = *sym;
      remaps.push_back(slot);
    }
    inRun[slot] = true;
    run.push_back({borrowed_[slot].keycode, false});
  }
  typeRun();
  return true;
}

void X11EventSink::giveBack(Handle& h, std::chrono::milliseconds delay) {
  const auto now = std::chrono::steady_clock::now();
  const xcb_keysym_t none[] = {XCB_NO_SYMBOL, XCB_NO_SYMBOL};
  std::optional<SteadyTime> later;
  for (Borrowed& b : borrowed_) {
    if (b.keysym == XCB_NO_SYMBOL) continue;
    if (b.lastUse + delay > now) {
      later = later ? std::min(*later, b.lastUse + delay) : b.lastUse + delay;
      continue;
    }
    xcb_change_keyboard_mapping(h.c, 1, b.keycode, 2, none);
    b.keysym = XCB_NO_SYMBOL;
  }
  if (later) scheduleGiveBack(*later);
}

void X11EventSink::scheduleGiveBack(SteadyTime at) {
  {
    std::lock_guard lk(timerLock_);
    if (giveBackAt_ && *giveBackAt_ <= at) return;
    giveBackAt_ = at;
  }
  timerWake_.notify_all();
}

void X11EventSink::runGiveBackTimer() {
  std::unique_lock lk(timerLock_);
  for (;;) {
    timerWake_.wait(lk, [&] { return stopping_ || giveBackAt_; });
    if (stopping_) return;
    const SteadyTime deadline = *giveBackAt_;
    if (timerWake_.wait_until(lk, deadline, [&] { return stopping_ || giveBackAt_ != deadline; })) {
      if (stopping_) return;
      continue;  // moved
    }
    giveBackAt_.reset();
    lk.unlock();
    connection_->with([this](Handle& h) {
      adopt(h);
      // A text still typing keeps its keycodes; its end schedules the give-back again.
      if (!text_) giveBack(h, kGiveBackDelay);
      return flushed(h);
    });
    lk.lock();
  }
}

void X11EventSink::endText() {
  connection_->with([&](Handle& h) {
    adopt(h);  // a new server drops the session with the old one
    text_.reset();
    giveBack(h, kGiveBackDelay);  // schedules what is too recent to give back now
    return flushed(h);
  });
}

void X11EventSink::heldInputReleased() {
  connection_->with([&](Handle& h) {
    adopt(h);
    vertical_.reset();
    horizontal_.reset();
    releaseLeftovers(h);
    return flushed(h);
  });
}

std::optional<Point> X11EventSink::cursorPosition() {
  return connection_
      ->with([](Handle& h) -> std::optional<Point> {
        auto* r = xcb_query_pointer_reply(h.c, xcb_query_pointer(h.c, h.screen->root), nullptr);
        if (!r) return std::nullopt;
        Point p{double(r->root_x), double(r->root_y)};
        std::free(r);
        return p;
      })
      .value_or(std::nullopt);
}

bool X11EventSink::sync() {
  return connection_
      ->with([](Handle& h) { return roundTrip(h); })
      .value_or(false);
}

}  // namespace larkspire::desktop::x11
