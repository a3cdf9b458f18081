// The system clipboard as the desktop clipboard reads and writes it: the types on offer,
// their contents, and a change count that moves whenever anyone changes the clipboard.
// Reads carry a deadline: the content comes from another program, which may never answer,
// and the engine's lock is held meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace larkspire::desktop {

enum class ClipboardType { text, png, tiff };

class ClipboardStore {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~ClipboardStore() = default;
  virtual std::int64_t changeCount() = 0;
  // The types the clipboard holds now; empty when nothing usable or no answer in time.
  virtual std::set<ClipboardType> offered(Deadline deadline) = 0;
  // The content of one type (text as UTF-8), at most `cap` + 1 bytes: more than `cap`
  // means the content is larger than `cap` (and was cut). Nothing when the type cannot be
  // had after all or no answer came in time.
  virtual std::optional<std::vector<std::uint8_t>> read(ClipboardType type, std::size_t cap, Deadline deadline) = 0;
  // Clears the clipboard and offers exactly this one content; false when it was refused.
  virtual bool write(ClipboardType type, std::vector<std::uint8_t> bytes) = 0;
};

}  // namespace larkspire::desktop
