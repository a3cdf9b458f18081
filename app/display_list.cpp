#include "app/display_list.hpp"

namespace quorvel {

std::vector<DisplayEntry> displayList(larkspire::desktop::DisplayProbe& probe) {
  std::vector<DisplayEntry> out;
  int position = 1;
  for (const auto& d : probe.displays()) {
    if (d.id == 0) continue;  // not a display the engine can be asked for
    const QString name = QString::number(position++) + ". " + QString::fromStdString(d.name) + " · " +
                         QString::number(qint64(d.bounds.width)) + "×" + QString::number(qint64(d.bounds.height));
    out.push_back({d.id, name});
  }
  return out;
}

}  // namespace quorvel
