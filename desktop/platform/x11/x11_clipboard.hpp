// The CLIPBOARD selection as the engine's clipboard store. A thread of its own, with its
// own X connection and an invisible window, answers other programs' requests while we
// own the selection, runs our conversions, and counts changes of the owner (through
// XFixes) together with our own writes. Callers wait on it with a deadline; a dead or
// missing server only makes reads empty and writes fail.
#pragma once

#include <memory>
#include <string>

#include "desktop/platform/clipboard_store.hpp"

namespace larkspire::desktop::x11 {

class X11ClipboardStore final : public ClipboardStore {
 public:
  // `display` empty: $DISPLAY.
  explicit X11ClipboardStore(std::string display);
  ~X11ClipboardStore() override;
  X11ClipboardStore(const X11ClipboardStore&) = delete;
  X11ClipboardStore& operator=(const X11ClipboardStore&) = delete;

  std::int64_t changeCount() override;
  std::set<ClipboardType> offered(Deadline deadline) override;
  std::optional<std::vector<std::uint8_t>> read(ClipboardType type, std::size_t cap, Deadline deadline) override;
  bool write(ClipboardType type, std::vector<std::uint8_t> bytes) override;

  struct Loop;

 private:
  std::shared_ptr<Loop> loop_;
};

}  // namespace larkspire::desktop::x11
