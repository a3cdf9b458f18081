// The updater's loop on a Qt thread: posts through the event queue of a context object
// living there (the application object for the main thread), timers as QTimer.
#pragma once

#include <QObject>
#include <QPointer>

#include "updater/updater_loop.hpp"

namespace quorvel::updater {

class QtUpdaterLoop final : public UpdaterLoop {
 public:
  // `context` must live on the thread that owns the updater and outlive this loop.
  explicit QtUpdaterLoop(QObject* context);
  void post(std::function<void()> fn) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
  std::unique_ptr<UpdaterTimer> startRepeating(std::chrono::milliseconds interval, std::function<void()> fn) override;

 private:
  QPointer<QObject> context_;
};

}  // namespace quorvel::updater
