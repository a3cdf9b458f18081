#include "desktop/platform/x11/x11_selection_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace larkspire::desktop::x11 {

SelectionReader::SelectionReader(xcb_connection_t* c, xcb_window_t window, const ClipboardAtoms& atoms)
    : c_(c), window_(window), atoms_(atoms) {}

void SelectionReader::start(xcb_atom_t target, std::size_t cap, TimePoint deadline, Done done) {
  if (phase_ != Phase::idle) finish(std::nullopt);
  property_ = atoms_.slots[nextSlot_++ % atoms_.slots.size()];
  target_ = target;
  cap_ = cap;
  deadline_ = deadline;
  done_ = std::move(done);
  gathered_ = {};
  phase_ = Phase::waitingNotify;
  xcb_delete_property(c_, window_, property_);  // a leftover of an abandoned conversion
  xcb_convert_selection(c_, window_, atoms_.clipboard, target, property_, XCB_CURRENT_TIME);
  xcb_flush(c_);
}

void SelectionReader::finish(std::optional<PropertyValue> v) {
  if (phase_ == Phase::idle) return;
  phase_ = Phase::idle;
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(v));
}

std::optional<PropertyValue> SelectionReader::take(std::size_t cap) {
  // In 32-bit units, rounded up so that cap + 1 bytes fit.
  std::uint32_t units = std::uint32_t(std::min<std::size_t>((cap + 1 + 3) / 4, UINT32_MAX / 4));
  xcb_get_property_cookie_t ck = xcb_get_property(c_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, units);
  xcb_get_property_reply_t* r = xcb_get_property_reply(c_, ck, nullptr);
  xcb_delete_property(c_, window_, property_);
  xcb_flush(c_);
  if (!r) return std::nullopt;
  PropertyValue v;
  v.type = r->type;
  v.format = r->format;
  int n = xcb_get_property_value_length(r);
  auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
  std::size_t keep = std::min<std::size_t>(std::size_t(std::max(n, 0)), cap + 1);
  v.bytes.assign(p, p + keep);
  // More than asked for is more than the cap: one byte beyond it says so.
  if (r->bytes_after > 0 && v.bytes.size() <= cap) v.bytes.push_back(0);
  std::free(r);
  return v;
}

bool SelectionReader::onSelectionNotify(const xcb_selection_notify_event_t& ev) {
  if (phase_ != Phase::waitingNotify || ev.requestor != window_ || ev.selection != atoms_.clipboard ||
      ev.target != target_)
    return false;
  if (ev.property == XCB_ATOM_NONE) {
    finish(std::nullopt);
    return true;
  }
  if (ev.property != property_) return false;  // the answer to a conversion given up
  auto v = take(cap_);
  if (!v) {
    finish(std::nullopt);
  } else if (v->type == atoms_.incr) {
    // Deleting the announcement (done by take) asks the owner for the first chunk.
    phase_ = Phase::incremental;
  } else {
    finish(std::move(v));
  }
  return true;
}

bool SelectionReader::onPropertyNotify(const xcb_property_notify_event_t& ev) {
  if (phase_ != Phase::incremental || ev.window != window_ || ev.atom != property_ ||
      ev.state != XCB_PROPERTY_NEW_VALUE)
    return false;
  auto v = take(cap_ - std::min(cap_, gathered_.bytes.size()));
  if (!v) {
    finish(std::nullopt);
    return true;
  }
  if (v->bytes.empty()) {
    finish(std::move(gathered_));
    return true;
  }
  gathered_.type = v->type;
  gathered_.format = v->format;
  gathered_.bytes.insert(gathered_.bytes.end(), v->bytes.begin(), v->bytes.end());
  // Past the cap the rest is not wanted: the owner's transfer is left to lapse.
  if (gathered_.bytes.size() > cap_) {
    gathered_.bytes.resize(cap_ + 1);
    finish(std::move(gathered_));
  }
  return true;
}

void SelectionReader::expire(TimePoint now) {
  if (phase_ != Phase::idle && now >= deadline_) {
    xcb_delete_property(c_, window_, property_);
    xcb_flush(c_);
    finish(std::nullopt);
  }
}

std::optional<SelectionReader::TimePoint> SelectionReader::nextExpiry() const {
  if (phase_ == Phase::idle) return std::nullopt;
  return deadline_;
}

}  // namespace larkspire::desktop::x11
