#include "desktop/platform/x11/x11_selection_owner.hpp"

#include <algorithm>
#include <cstring>

namespace larkspire::desktop::x11 {

namespace {

using namespace std::chrono_literals;

// A requestor that takes no chunk for this long has gone.
constexpr auto kTransferIdle = 10s;
constexpr std::size_t kChunk = 256 * 1024;

void notify(xcb_connection_t* c, const xcb_selection_request_event_t& req, xcb_atom_t property) {
  xcb_selection_notify_event_t ev{};
  ev.response_type = XCB_SELECTION_NOTIFY;
  ev.time = req.time;
  ev.requestor = req.requestor;
  ev.selection = req.selection;
  ev.target = req.target;
  ev.property = property;
  xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
}

std::shared_ptr<const std::vector<std::uint8_t>> atomList(std::initializer_list<xcb_atom_t> atoms) {
  std::vector<std::uint8_t> b(atoms.size() * 4);
  std::size_t i = 0;
  for (xcb_atom_t a : atoms) std::memcpy(&b[4 * i++], &a, 4);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> utf8ToLatin1(const std::vector<std::uint8_t>& utf8) {
  std::vector<std::uint8_t> out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint8_t b = utf8[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size()) {
      out.push_back(std::uint8_t(((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F)));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::uint8_t> latin1ToUtf8(const std::vector<std::uint8_t>& latin1) {
  std::vector<std::uint8_t> out;
  out.reserve(latin1.size());
  for (std::uint8_t b : latin1) {
    if (b < 0x80) {
      out.push_back(b);
    } else {
      out.push_back(std::uint8_t(0xC0 | (b >> 6)));
      out.push_back(std::uint8_t(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

SelectionOwner::SelectionOwner(xcb_connection_t* c, xcb_window_t window, const ClipboardAtoms& atoms)
    : c_(c), window_(window), atoms_(atoms) {
  // Whole properties stay well inside the largest request the server takes.
  std::size_t maxRequest = std::size_t(xcb_get_maximum_request_length(c)) * 4;
  chunk_ = std::min(kChunk, maxRequest > 2048 ? maxRequest - 1024 : std::size_t(1024));
}

std::optional<SelectionOwner::Answer> SelectionOwner::answerFor(xcb_atom_t target) const {
  const OwnedContent& o = *owned_;
  const bool text = o.type == ClipboardType::text;
  if (target == atoms_.targets) {
    if (text)
      return Answer{atoms_.atom, 32, atomList({atoms_.targets, atoms_.timestamp, atoms_.utf8String, atoms_.textPlainUtf8,
                                               atoms_.text, atoms_.string})};
    return Answer{atoms_.atom, 32, atomList({atoms_.targets, atoms_.timestamp, atoms_.imagePng})};
  }
  if (target == atoms_.timestamp) return Answer{atoms_.integer, 32, atomList({o.since})};
  if (text && (target == atoms_.utf8String || target == atoms_.textPlainUtf8))
    return Answer{target, 8, o.bytes};
  if (text && target == atoms_.text) return Answer{atoms_.utf8String, 8, o.bytes};
  if (text && target == atoms_.string) {
    auto latin1 = utf8ToLatin1(*o.bytes);
    if (!latin1) return std::nullopt;  // a STRING cannot carry this text
    return Answer{atoms_.string, 8, std::make_shared<const std::vector<std::uint8_t>>(std::move(*latin1))};
  }
  if (!text && target == atoms_.imagePng) return Answer{atoms_.imagePng, 8, o.bytes};
  return std::nullopt;
}

void SelectionOwner::onRequest(const xcb_selection_request_event_t& req) {
  // Obsolete requestors name no property: the target is the property then.
  xcb_atom_t property = req.property != XCB_ATOM_NONE ? req.property : req.target;
  bool current = owned_ && req.selection == atoms_.clipboard && req.owner == window_ &&
                 (req.time == XCB_CURRENT_TIME || req.time >= owned_->since);
  std::optional<Answer> answer = current ? answerFor(req.target) : std::nullopt;
  if (!answer) {
    notify(c_, req, XCB_ATOM_NONE);
    xcb_flush(c_);
    return;
  }
  const auto& bytes = *answer->bytes;
  if (answer->format == 8 && bytes.size() > chunk_) {
    // Too large for one property: announce the size, then a chunk each time the
    // requestor deletes the property.
    forget(req.requestor, property);
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, req.requestor, XCB_CW_EVENT_MASK, &events);
    std::uint32_t size = std::uint32_t(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, atoms_.incr, 32, 1, &size);
    transfers_.push_back(Transfer{req.requestor, property, answer->type, answer->bytes, 0, false,
                                  std::chrono::steady_clock::now()});
  } else {
    std::uint32_t units = std::uint32_t(bytes.size() / (answer->format / 8));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, answer->type, answer->format, units,
                        bytes.data());
  }
  notify(c_, req, property);
  xcb_flush(c_);
}

void SelectionOwner::sendChunk(Transfer& t) {
  const auto& bytes = *t.bytes;
  std::size_t n = std::min(chunk_, bytes.size() - t.offset);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8, std::uint32_t(n),
                      bytes.data() + t.offset);
  t.offset += n;
  if (n == 0) t.ended = true;
}

bool SelectionOwner::onPropertyNotify(const xcb_property_notify_event_t& ev, TimePoint now) {
  if (ev.state != XCB_PROPERTY_DELETE) return false;
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [&](const Transfer& t) { return t.requestor == ev.window && t.property == ev.atom; });
  if (it == transfers_.end()) return false;
  if (it->ended) {
    forget(it->requestor, it->property);
  } else {
    sendChunk(*it);
    it->lastMove = now;
  }
  xcb_flush(c_);
  return true;
}

void SelectionOwner::forget(xcb_window_t requestor, xcb_atom_t property) {
  std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
  bool more = std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == requestor; });
  if (!more) {
    std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &none);
  }
}

void SelectionOwner::onError(const xcb_generic_error_t& e) {
  if (e.error_code != XCB_WINDOW) return;
  std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == e.resource_id; });
}

void SelectionOwner::expire(TimePoint now) {
  std::vector<std::pair<xcb_window_t, xcb_atom_t>> stale;
  for (const auto& t : transfers_)
    if (now - t.lastMove >= kTransferIdle) stale.emplace_back(t.requestor, t.property);
  for (auto [w, p] : stale) forget(w, p);
  if (!stale.empty()) xcb_flush(c_);
}

std::optional<SelectionOwner::TimePoint> SelectionOwner::nextExpiry() const {
  std::optional<TimePoint> next;
  for (const auto& t : transfers_)
    if (!next || t.lastMove + kTransferIdle < *next) next = t.lastMove + kTransferIdle;
  return next;
}

}  // namespace larkspire::desktop::x11
