// Our side as the CLIPBOARD's owner: the content we offer, the answers to other
// programs' conversion requests, and the incremental (INCR) transfers of large content,
// which run on after the selection passed to someone else.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/platform/clipboard_store.hpp"
#include "desktop/platform/x11/x11_clipboard_atoms.hpp"

namespace larkspire::desktop::x11 {

struct OwnedContent {
  ClipboardType type;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  xcb_timestamp_t since;
};

class SelectionOwner {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  SelectionOwner(xcb_connection_t* c, xcb_window_t window, const ClipboardAtoms& atoms);

  void own(OwnedContent content) { owned_ = std::move(content); }
  void lose() { owned_.reset(); }
  const std::optional<OwnedContent>& owned() const { return owned_; }

  void onRequest(const xcb_selection_request_event_t& ev);
  // True when the event moved one of our transfers.
  bool onPropertyNotify(const xcb_property_notify_event_t& ev, TimePoint now);
  // A window that went away takes its transfers with it.
  void onError(const xcb_generic_error_t& e);
  // Transfers whose requestor stopped taking chunks are dropped.
  void expire(TimePoint now);
  std::optional<TimePoint> nextExpiry() const;

 private:
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t offset = 0;
    bool ended = false;  // the closing empty chunk is out
    TimePoint lastMove;
  };

  // The answer to one target: its type and bytes, or nothing when refused.
  struct Answer {
    xcb_atom_t type;
    std::uint8_t format;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };
  std::optional<Answer> answerFor(xcb_atom_t target) const;
  void sendChunk(Transfer& t);
  void forget(xcb_window_t requestor, xcb_atom_t property);

  xcb_connection_t* c_;
  xcb_window_t window_;
  ClipboardAtoms atoms_;
  std::size_t chunk_;
  std::optional<OwnedContent> owned_;
  std::vector<Transfer> transfers_;
};

// UTF-8 as Latin-1 (STRING), or nothing when a character has no Latin-1 form.
std::optional<std::vector<std::uint8_t>> utf8ToLatin1(const std::vector<std::uint8_t>& utf8);
std::vector<std::uint8_t> latin1ToUtf8(const std::vector<std::uint8_t>& latin1);

}  // namespace larkspire::desktop::x11
