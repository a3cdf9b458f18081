// One conversion of the CLIPBOARD at a time into a property of our window: the owner's
// answer read whole or in INCR chunks, kept to a byte cap, and given up at its deadline.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/platform/x11/x11_clipboard_atoms.hpp"

namespace larkspire::desktop::x11 {

struct PropertyValue {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::vector<std::uint8_t> bytes;  // at most the cap + 1
};

class SelectionReader {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Nothing: refused, failed or out of time.
  using Done = std::function<void(std::optional<PropertyValue>)>;

  SelectionReader(xcb_connection_t* c, xcb_window_t window, const ClipboardAtoms& atoms);

  // A conversion already under way is given up first (its callback gets nothing).
  void start(xcb_atom_t target, std::size_t cap, TimePoint deadline, Done done);
  bool onSelectionNotify(const xcb_selection_notify_event_t& ev);
  bool onPropertyNotify(const xcb_property_notify_event_t& ev);
  void expire(TimePoint now);
  std::optional<TimePoint> nextExpiry() const;

 private:
  enum class Phase { idle, waitingNotify, incremental };
  void finish(std::optional<PropertyValue> v);
  // The property read (and deleted), at most cap + 1 bytes kept.
  std::optional<PropertyValue> take(std::size_t cap);

  xcb_connection_t* c_;
  xcb_window_t window_;
  ClipboardAtoms atoms_;
  std::size_t nextSlot_ = 0;

  Phase phase_ = Phase::idle;
  xcb_atom_t target_ = XCB_ATOM_NONE, property_ = XCB_ATOM_NONE;
  std::size_t cap_ = 0;
  TimePoint deadline_{};
  Done done_;
  PropertyValue gathered_;
};

}  // namespace larkspire::desktop::x11
