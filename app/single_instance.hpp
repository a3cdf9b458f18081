// One application per user session: a second launch asks the first to show its window
// (the reopen of a desktop without a dock) and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <functional>

namespace quorvel {

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  // True when another instance took the request to reopen: this one should end.
  static bool handOffToRunningInstance();
  // Listens for later launches; `reopen` runs for each.
  explicit SingleInstance(std::function<void()> reopen);

 private:
  QLocalServer server_;
  std::function<void()> reopen_;
};

}  // namespace quorvel
