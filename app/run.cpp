#include "app/run.hpp"

#include <QApplication>
#include <QThreadPool>
#include <cstdio>
#include <cstring>

#include "app/single_instance.hpp"
#include "app/termination_signals.hpp"
#include "desktop/app_settings.hpp"

namespace quorvel {

namespace {

bool asksForStatus(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--status") == 0) return true;
  return false;
}

// `--status`: the running instance's state on standard output, exit 1 when none runs.
// Needs no display: it only talks to the instance.
int printRunningStatus(int& argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::optional<QByteArray> line = SingleInstance::queryRunningInstance();
  if (!line) return 1;
  std::printf("%s\n", line->constData());
  return 0;
}

}  // namespace

int runApplication(int& argc, char** argv, AppServices services) {
  namespace settings = larkspire::app_settings;
  // The process-wide values before the application object exists.
  settings::setLanguage(settings::Language::zh);
  settings::setEncoding(settings::Encoding::autoSelect);
  if (asksForStatus(argc, argv)) return printRunningStatus(argc, argv);

  QApplication app(argc, argv);
  QApplication::setApplicationName(texts::appName);
  QApplication::setOrganizationName(texts::appName);
  QApplication::setQuitOnLastWindowClosed(false);
  if (SingleInstance::handOffToRunningInstance()) {
    // Said on the terminal of this launch, in the language the window has.
    Defaults stored(services.defaultsPath.isEmpty() ? Defaults::standardPath() : services.defaultsPath);
    stored.registerDefaults({{"language", preferredLanguage()}});
    settings::setLanguage(settings::languageFromText(stored.text("language").toStdString()));
    std::fprintf(stderr, "%s\n", say(texts::alreadyRunning).toUtf8().constData());
    return 0;
  }

  AppDelegate delegate(std::move(services));
  SingleInstance instance([&delegate] { delegate.applicationShouldHandleReopen(); },
                          [&delegate] { return delegate.statusReport(); });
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
