// Start and stop of sharing: checks and engine configuration on the main thread, the
// core's start and stop on the thread pool, completions back on the main thread.
#include <QCoreApplication>
#include <QJsonObject>
#include <QThreadPool>

#include "app/app_delegate.hpp"
#include "app/core_start_gate.hpp"
#include "app/host_config_text.hpp"
#include "app/option_tables.hpp"
#include "app/password_rules.hpp"
#include "app/port_text.hpp"

namespace quorvel {

namespace {

// Runs `f` on the main thread later; `f` checks itself whether the delegate still exists.
template <class F>
void onMainThread(F f) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

}  // namespace

void AppDelegate::toggleServer() {
  if (busy) return;
  if (running) stopSharing();
  else startSharing();
}

void AppDelegate::toggleSharing() { toggleServer(); }

void AppDelegate::refuseStart(TextPair text) {
  running = false;
  busy = false;
  showFailure([text] { return say(text); });
}

void AppDelegate::setBusy(bool value, std::optional<TextPair> texts) {
  busy = value;
  startButton->setEnabled(!busy);
  if (texts) {
    statusOverride = StatusOverride::busy(*texts);
    serverStatus->setText(say(*texts));
  }
  refreshControls();
}

void AppDelegate::startSharing() {
  // 1. The password.
  QString password;
  if (devNoAuth) {
    equalizePasswordFields();
  } else {
    if (!passwordLoaded) return refuseStart(texts::unreadPassword);
    equalizePasswordFields();
    if (visiblePasswordField()->text().isEmpty()) {
      const QString generated = QString::fromStdString(generateAccessPassword(services_.random));
      passwordField->setText(generated);
      plainPasswordField->setText(generated);
      setNotice(texts::noticePasswordGenerated);
    }
    password = visiblePasswordField()->text();
  }
  // 2.
  const bool frpSupported = services_.core->frpSupported() != 0;
  if (frpSupported && tunnelCheck->isChecked() && devNoAuth) return refuseStart(texts::frpNeedsPassword);
  // 3.
  const std::optional<int> port = parsePort(portField->text());
  if (!port) return refuseStart(texts::badPort);
  portField->setText(QString::number(*port));
  // 4.
  if (!devNoAuth && !passwordMeetsRules(password)) return refuseStart(texts::badPassword);
  // 5.
  const int displayIndex = displayPopup->currentIndex();
  if (displays.empty() || displayIndex < 0 || displayIndex >= int(displays.size()))
    return refuseStart(texts::noDisplayAvailable);
  const int fps = clampedOption(frameRateOptions(), fpsPopup->currentIndex()).value;
  const int width = clampedOption(frameWidthOptions(), widthPopup->currentIndex()).value;
  const std::uint32_t display = displays[std::size_t(displayIndex)].id;
  // 6.
  if (!devNoAuth) {
    bool stored = false;
    if (rememberPasswordCheck->checkState() == Qt::Checked) {
      std::string plain = password.toStdString();
      stored = services_.passwords->saveAccessPassword(plain);
      kit::wipe(plain.data(), plain.capacity());
    } else {
      stored = services_.passwords->deleteAccessPassword();
    }
    if (!stored)
      return refuseStart(services_.passwords->serviceAnswers() ? texts::keychainUpdateFailed : texts::noSecretService);
  }
  // 7.
  saveSettings(*port, fps, width);
  // 8. The engine clamps width, quality and rate into its ranges.
  services_.engine->startSharing(display, width, quality(), fps);
  // 9. The password is added to the text in step 10, never to this object.
  QJsonObject config{{"port", *port}, {"lan", devNoAuth ? devNoAuthLan : lanCheck->isChecked()}, {"fps", fps}};
  if (tunnelCheck->isChecked()) {
    if (!frpSupported) return refuseStart(texts::noFrpTransport);
    config["port"] = 8787;
    config["lan"] = false;
    config["frp"] = QJsonObject();
    cachedDeviceID.clear();
    frpPublicURL.reset();
  }
  // 10.
  std::optional<kit::SecretString> text = hostConfigText(config, password);
  if (!text) return refuseStart(texts::configurationFailed);
  auto configText = std::make_shared<kit::SecretString>(std::move(*text));
  // 11.
  notice.reset();
  noticeLabel->hide();
  setBusy(true, texts::starting);
  // 12.
  QPointer<AppDelegate> self(this);
  CoreApi* core = services_.core;
  EngineControl* engine = services_.engine;
  auto gate = std::make_shared<CoreStartGate>();
  startGate_ = gate;
  const int startedPort = *port;
  QThreadPool::globalInstance()->start([self, core, engine, configText, gate, startedPort] {
    // Termination came first: nothing starts, and nobody is left to hear about it.
    if (!gate->begin()) return;
    char* error = core->start(configText->c_str(), engine->requestCallback(), engine->freeCallback());
    configText->clear();
    std::optional<QString> text;
    if (error) {
      text = QString::fromUtf8(error);
      core->stringFree(error);
    } else if (gate->cancelled()) {
      // Termination stopped the core while this start ran; its server must not outlive it.
      core->stop();
    }
    gate->finish();
    onMainThread([self, text, startedPort] {
      if (self) self->coreStartFinished(text, startedPort);
    });
  });
}

void AppDelegate::coreStartFinished(std::optional<QString> error, int port) {
  startGate_.reset();
  if (error) {
    services_.engine->stopSharing();
    running = false;
    // The core's own text, shown as it came.
    showFailure([text = *error] { return text; });
  } else {
    running = true;
    statusOverride.reset();
    refreshAddresses(port);
  }
  busy = false;
  startButton->setEnabled(true);
  refreshControls();
  pollStatus();
}

void AppDelegate::stopSharing() {
  setBusy(true, texts::stopping);
  QPointer<AppDelegate> self(this);
  CoreApi* core = services_.core;
  EngineControl* engine = services_.engine;
  QThreadPool::globalInstance()->start([self, core, engine] {
    engine->stopSharing();
    core->stop();
    onMainThread([self] {
      if (self) self->coreStopFinished();
    });
  });
}

void AppDelegate::coreStopFinished() {
  running = false;
  debugStreamPath.clear();
  tlsPort = 0;
  statusOverride.reset();
  cachedDeviceID.clear();
  frpPublicURL.reset();
  relayStatusLabel->clear();
  relayStatusLabel->hide();
  busy = false;
  startButton->setEnabled(true);
  refreshControls();
  refreshState();
}

}  // namespace quorvel
