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

// The language of the window, for what a launch says on its terminal.
void useStoredLanguage(const QString& defaultsPath) {
  Defaults stored(defaultsPath.isEmpty() ? Defaults::standardPath() : defaultsPath);
  stored.registerDefaults({{"language", preferredLanguage()}});
  larkspire::app_settings::setLanguage(
      larkspire::app_settings::languageFromText(stored.text("language").toStdString()));
}

// No place for the instance's socket that only this user can use: said, and the launch ends.
int refuseUnsafeDirectory(const InstancePlace& place, const QString& defaultsPath) {
  useStoredLanguage(defaultsPath);
  std::fprintf(stderr, "%s\n", say(texts::unsafeInstanceDirectory).arg(place.unsafeDirectory).toUtf8().constData());
  return 1;
}

// `--status`: the running instance's state on standard output, exit 1 when none runs.
// Needs no display: it only talks to the instance.
int printRunningStatus(int& argc, char** argv, const AppServices& services) {
  QCoreApplication app(argc, argv);
  const InstancePlace place = SingleInstance::locate();
  if (place.socket.isEmpty()) return refuseUnsafeDirectory(place, services.defaultsPath);
  const std::optional<QByteArray> line = SingleInstance::queryRunningInstance(place.socket);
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
  if (asksForStatus(argc, argv)) return printRunningStatus(argc, argv, services);

  QApplication app(argc, argv);
  QApplication::setApplicationName(texts::appName);
  QApplication::setOrganizationName(texts::appName);
  QApplication::setQuitOnLastWindowClosed(false);
  const InstancePlace place = SingleInstance::locate();
  if (place.socket.isEmpty()) return refuseUnsafeDirectory(place, services.defaultsPath);
  // Said on the terminal of this launch, in the language the window has.
  auto handedOff = [defaultsPath = services.defaultsPath] {
    useStoredLanguage(defaultsPath);
    std::fprintf(stderr, "%s\n", say(texts::alreadyRunning).toUtf8().constData());
    return 0;
  };
  if (SingleInstance::handOffToRunningInstance(place.socket)) return handedOff();

  AppDelegate delegate(std::move(services));
  SingleInstance instance(place.socket, [&delegate] { delegate.applicationShouldHandleReopen(); },
                          [&delegate] { return delegate.statusReport(); });
  // Another launch took the name between the question above and this one.
  if (!instance.listening() && SingleInstance::handOffToRunningInstance(place.socket)) return handedOff();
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
