#include "app/run.hpp"

#include <QApplication>
#include <QThreadPool>

#include "app/single_instance.hpp"
#include "app/termination_signals.hpp"
#include "desktop/app_settings.hpp"

namespace quorvel {

int runApplication(int& argc, char** argv, AppServices services) {
  // The process-wide values before the application object exists.
  larkspire::app_settings::setLanguage(larkspire::app_settings::Language::zh);
  larkspire::app_settings::setEncoding(larkspire::app_settings::Encoding::autoSelect);

  QApplication app(argc, argv);
  QApplication::setApplicationName(texts::appName);
  QApplication::setOrganizationName(texts::appName);
  QApplication::setQuitOnLastWindowClosed(false);
  if (SingleInstance::handOffToRunningInstance()) return 0;

  AppDelegate delegate(std::move(services));
  SingleInstance instance([&delegate] { delegate.applicationShouldHandleReopen(); });
  TerminationSignals stopSignals([] { QCoreApplication::exit(0); });
  QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.applicationDidFinishLaunching(); },
                            Qt::QueuedConnection);
  app.exec();
  delegate.applicationWillTerminate();
  // A start or stop still on the pool finishes before the application object goes.
  QThreadPool::globalInstance()->waitForDone();
  return 0;
}

}  // namespace quorvel
