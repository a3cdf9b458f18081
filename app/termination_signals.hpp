// SIGTERM, SIGINT and SIGHUP end the application the way its Quit does: through a
// self-pipe into the main loop, so that the termination steps run on the main thread
// (held input released, the server stopped) and the process exits 0. Signals after the
// first, and any once the object is gone, are ignored until the process exits.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace quorvel {

class TerminationSignals final : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignals(std::function<void()> onSignal);
  ~TerminationSignals() override;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> onSignal_;
};

}  // namespace quorvel
