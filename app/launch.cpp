// Launch and termination, in the order the application depends on.
#include <QApplication>
#include <QLocale>
#include <chrono>

#include "app/app_delegate.hpp"
#include "app/core_start_gate.hpp"
#include "app/option_tables.hpp"
#include "app/windows.hpp"
#include "desktop/app_settings.hpp"

namespace quorvel {

namespace {

// How long termination waits for a start under way before it stops the core anyway.
constexpr std::chrono::milliseconds kStartWaitAtTermination{5000};

// The version the updater compares against when the build names none.
constexpr const char* kFallbackVersion = "0.2.18";

// "zh" when the user's first preferred language is Chinese, else "en" (also for none).
QString preferredLanguage() {
  const QStringList languages = QLocale::system().uiLanguages();
  if (!languages.isEmpty() && languages.first().startsWith("zh")) return "zh";
  return "en";
}

}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
  namespace settings = larkspire::app_settings;
  // 1. The application's defaults.
  defaults->registerDefaults({
      {"port", 8787},
      {"lan", true},
      {"autoStart", false},
      {"fps", 30},
      {"maxWidth", 1920},
      {"quality", 0.62},
      {"tunnelEnabled", true},
      {"internetTransport", "frp"},
      {"format", "auto"},
      {"language", preferredLanguage()},
  });
  // 2. The interface language.
  settings::setLanguage(settings::languageFromText(defaults->text("language").toStdString()));
  // 3-5. The updater is built here from the version (seam: the online updater is not
  // part of this build yet); its two preferences are registered all the same.
  const QString version = QString(QUORVEL_VERSION).isEmpty() ? QString(kFallbackVersion) : QString(QUORVEL_VERSION);
  (void)version;
  defaults->registerDefaults({{"autoCheckUpdates", true}, {"autoDownloadUpdates", true}});
  // 6.
  buildWindows();
  installStatusItem();
  loadSettings();
  // 7. The encoding setting from the encoding pop-up.
  const auto& format = clampedOption(encodingOptions(), formatPopup->currentIndex());
  settings::setEncoding(settings::encodingFromText(format.value));
  // 8.
  if (devNoAuth) {
    lanCheck->setChecked(devNoAuthLan);
    passwordField->clear();
  }
  // 9.
  for (auto& apply : appliers) apply();
  rebuildStatusMenu();
  refreshState();
  // 10.
  showWindow();
  // 11. The status timer; it does nothing once the delegate is gone.
  timer = new QTimer(this);
  timer->setInterval(1000);
  QPointer<AppDelegate> self(this);
  connect(timer, &QTimer::timeout, this, [self] {
    if (self) self->pollStatus();
  });
  timer->start();
  // 12. The updater's schedule: seam, with the updater.
  // 13. Automatic start.
  if (devNoAuth || (autoCheck->isChecked() && passwordLoaded)) {
    QTimer::singleShot(400, this, [self] {
      if (self) self->toggleSharing();
    });
  }
}

void AppDelegate::applicationWillTerminate() {
  // 1.
  if (timer) timer->stop();
  // 2. The updater's stop: seam, with the updater.
  // A start still on the background queue would otherwise race this stop: one not yet
  // begun is called off, one under way is waited for, within a bound so that a hung
  // start cannot keep the application from ending (it then stops its own server).
  if (startGate_) startGate_->cancelAndWait(kStartWaitAtTermination);
  // 3. Held keys and buttons released, sharing and control off, capture stopped.
  services_.engine->stopSharing();
  // 4.
  services_.core->stop();
}

}  // namespace quorvel
