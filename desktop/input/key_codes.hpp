// The browser's KeyboardEvent codes that the viewer may send, as macOS virtual key codes:
// the key codes every held key is tracked and posted by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace larkspire::desktop {

struct KeyName {
  std::string_view code;
  std::uint16_t keyCode;
};

// Exact, case-sensitive; nothing for a code outside the table.
std::optional<std::uint16_t> keyCodeForName(std::string_view code);

// The whole table (81 pairs).
const KeyName* keyNames(std::size_t& count);

}  // namespace larkspire::desktop
