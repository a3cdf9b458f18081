// The updater's loop on a real Qt event loop: work posted from another thread runs on
// the loop's thread, a one-shot runs once, and an invalidated timer never ticks again.
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "updater/qt_updater_loop.hpp"

namespace quorvel::updater {
namespace {

TEST(QtUpdaterLoop, PostsAndTimersRunOnTheOwnersThread) {
  int argc = 1;
  char name[] = "qt_loop_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QtUpdaterLoop loop(&app);

  QThread* posterThread = nullptr;
  bool postedOnMain = false;
  std::thread other([&] {
    loop.post([&] {
      postedOnMain = QThread::currentThread() == app.thread();
      posterThread = QThread::currentThread();
    });
  });
  other.join();

  int once = 0, ticks = 0;
  loop.postAfter(std::chrono::milliseconds(10), [&] { ++once; });
  std::unique_ptr<UpdaterTimer> timer;
  timer = loop.startRepeating(std::chrono::milliseconds(20), [&] {
    if (++ticks == 3) timer->invalidate();
  });
  // Long after the third tick: an invalidated timer would have ticked many times more.
  QTimer::singleShot(1500, &app, [&] { app.quit(); });
  app.exec();

  EXPECT_TRUE(postedOnMain);
  EXPECT_EQ(posterThread, app.thread());
  EXPECT_EQ(once, 1);
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace quorvel::updater
