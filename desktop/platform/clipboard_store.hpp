// The system clipboard as the desktop clipboard reads and writes it: typed contents and a
// change count that moves whenever anyone changes the clipboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::desktop {

enum class ClipboardType { text, png, tiff };

class ClipboardStore {
 public:
  virtual ~ClipboardStore() = default;
  virtual std::int64_t changeCount() = 0;
  // UTF-8 text, if the clipboard offers text.
  virtual std::optional<std::string> readText() = 0;
  // The bytes of an image type, if offered.
  virtual std::optional<std::vector<std::uint8_t>> readData(ClipboardType type) = 0;
  // Clears the clipboard and offers exactly this one content; false when it was refused.
  virtual bool write(ClipboardType type, std::vector<std::uint8_t> bytes) = 0;
};

}  // namespace larkspire::desktop
