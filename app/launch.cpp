// Launch and termination, in the order the application depends on.
#include <QApplication>
#include <chrono>

#include "app/app_delegate.hpp"
#include "app/control_service.hpp"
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

}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
  namespace settings = larkspire::app_settings;
  // 1. The application's defaults. Internet access is on by default only where it can
  // reach a control service; a stored choice wins either way.
  controlServiceKnown_ = controlServiceConfigured();
  defaults->registerDefaults({
      {"port", 8787},
      {"lan", true},
      {"autoStart", false},
      {"fps", 30},
      {"maxWidth", 1920},
      {"quality", 0.62},
      {"tunnelEnabled", controlServiceKnown_},
      {"internetTransport", "frp"},
      {"format", "auto"},
      {"language", preferredLanguage()},
  });
  // 2. The interface language.
  settings::setLanguage(settings::languageFromText(defaults->text("language").toStdString()));
  // 3-5. The updater for this version, its two preferences registered, and its changes
  // shown in the update section for as long as the delegate exists.
  const QString version = QString(QUORVEL_VERSION).isEmpty() ? QString(kFallbackVersion) : QString(QUORVEL_VERSION);
  auto built = makeAppUpdater(version.toStdString(), *defaults, services_.updater);
  defaults->registerDefaults({{"autoCheckUpdates", true}, {"autoDownloadUpdates", true}});
  updater = std::move(built);
  QPointer<AppDelegate> self(this);
  updater->setOnChange([self] {
    if (self) self->refreshUpdateSection();
  });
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
  connect(timer, &QTimer::timeout, this, [self] {
    if (self) self->pollStatus();
  });
  timer->start();
  // 12.
  updater->scheduleUpdateChecks();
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
  // 2. No feed, download or check result changes anything from here on.
  if (updater) updater->stop();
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
