#include "updater/qt_updater_loop.hpp"

#include <QMetaObject>
#include <QTimer>

namespace quorvel::updater {
namespace {

class QtTimer final : public UpdaterTimer {
 public:
  QtTimer(QObject* context, std::chrono::milliseconds interval, std::function<void()> fn)
      : timer_(new QTimer(context)) {
    timer_->setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fn));
    timer_->start(interval);
  }
  ~QtTimer() override { invalidate(); }
  void invalidate() override {
    if (timer_) {
      timer_->stop();
      // Later: the call may come from the timer's own tick.
      timer_->deleteLater();
      timer_.clear();
    }
  }

 private:
  QPointer<QTimer> timer_;
};

}  // namespace

QtUpdaterLoop::QtUpdaterLoop(QObject* context) : context_(context) {}

void QtUpdaterLoop::post(std::function<void()> fn) {
  // QPointer is read here from another thread only to pick the target; the context
  // outlives the loop by contract.
  QMetaObject::invokeMethod(context_.data(), std::move(fn), Qt::QueuedConnection);
}

void QtUpdaterLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  QTimer::singleShot(delay, context_.data(), std::move(fn));
}

std::unique_ptr<UpdaterTimer> QtUpdaterLoop::startRepeating(std::chrono::milliseconds interval,
                                                             std::function<void()> fn) {
  return std::make_unique<QtTimer>(context_.data(), interval, std::move(fn));
}

}  // namespace quorvel::updater
