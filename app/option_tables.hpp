// The option tables of the settings panel's pop-ups: labels in both languages and the
// values they stand for, in the order the pop-ups list them. Set once, never changed.
#pragma once

#include <array>
#include <span>

#include "app/texts.hpp"

namespace quorvel {

template <class T>
struct Option {
  TextPair label;
  T value;
};

std::span<const Option<int>> frameRateOptions();
std::span<const Option<const char*>> encodingOptions();
std::span<const Option<int>> frameWidthOptions();

// The entry shown when a stored value is not in its table.
inline constexpr int kDefaultFrameRateIndex = 3;   // 30
inline constexpr int kDefaultEncodingIndex = 0;    // "auto"
inline constexpr int kDefaultFrameWidthIndex = 2;  // 1920

// `index` clamped into the table's entries.
template <class T>
const Option<T>& clampedOption(std::span<const Option<T>> table, int index) {
  if (index < 0) index = 0;
  if (index >= int(table.size())) index = int(table.size()) - 1;
  return table[std::size_t(index)];
}

}  // namespace quorvel
