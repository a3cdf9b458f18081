// The displays offered in the display pop-up, from the engine's display enumeration:
// "1. name · W×H", numbered from 1 in the engine's order, sizes in points.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "desktop/platform/display_probe.hpp"

namespace quorvel {

struct DisplayEntry {
  std::uint32_t id = 0;
  QString name;
};

std::vector<DisplayEntry> displayList(larkspire::desktop::DisplayProbe& probe);

}  // namespace quorvel
