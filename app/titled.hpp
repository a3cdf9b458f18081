// Texts kept in controls: set in the current language now and again by every language
// switch, through one applier per control.
#pragma once

#include <functional>
#include <vector>

#include "app/texts.hpp"

namespace quorvel {

template <class W>
W* titled(std::vector<std::function<void()>>& appliers, W* widget, TextPair text) {
  auto apply = [widget, text] { widget->setText(say(text)); };
  apply();
  appliers.push_back(apply);
  return widget;
}

}  // namespace quorvel
