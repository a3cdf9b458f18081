// Start and stop of sharing: checks and engine configuration on the main thread, the
// core's start and stop on the thread pool, completions back on the main thread.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include "app/app_delegate.hpp"
#include "app/option_tables.hpp"
#include "app/port_text.hpp"

namespace quorvel {

namespace {

bool passwordAcceptable(const QString& password) {
  if (password.contains(QChar(0))) return false;
  if (password.toUcs4().size() < 6) return false;
  return password.toUtf8().size() <= 256;
}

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
  if (!devNoAuth && !passwordAcceptable(password)) return refuseStart(texts::badPassword);
  // 5.
  const int displayIndex = displayPopup->currentIndex();
  if (displays.empty() || displayIndex < 0 || displayIndex >= int(displays.size()))
    return refuseStart(texts::noDisplayAvailable);
  const int fps = clampedOption(frameRateOptions(), fpsPopup->currentIndex()).value;
  const int width = clampedOption(frameWidthOptions(), widthPopup->currentIndex()).value;
  const std::uint32_t display = displays[std::size_t(displayIndex)].id;
  // 6.
  if (!devNoAuth) {
    const bool stored = rememberPasswordCheck->checkState() == Qt::Checked
                            ? services_.passwords->saveAccessPassword(password.toStdString())
                            : services_.passwords->deleteAccessPassword();
    if (!stored) return refuseStart(texts::keychainUpdateFailed);
  }
  // 7.
  saveSettings(*port, fps, width);
  // 8. The engine clamps width, quality and rate into its ranges.
  services_.engine->startSharing(display, width, quality(), fps);
  // 9.
  QJsonObject config{{"port", *port},
                     {"lan", devNoAuth ? devNoAuthLan : lanCheck->isChecked()},
                     {"password", password},
                     {"fps", fps}};
  if (tunnelCheck->isChecked()) {
    if (!frpSupported) return refuseStart(texts::noFrpTransport);
    config["port"] = 8787;
    config["lan"] = false;
    config["frp"] = QJsonObject();
    cachedDeviceID.clear();
    frpPublicURL.reset();
  }
  // 10.
  const QByteArray configText = QJsonDocument(config).toJson(QJsonDocument::Compact);
  if (configText.isEmpty()) return refuseStart(texts::configurationFailed);
  // 11.
  notice.reset();
  noticeLabel->hide();
  setBusy(true, texts::starting);
  // 12.
  QPointer<AppDelegate> self(this);
  CoreApi* core = services_.core;
  EngineControl* engine = services_.engine;
  const int startedPort = *port;
  QThreadPool::globalInstance()->start([self, core, engine, configText, startedPort] {
    char* error = core->start(configText.constData(), engine->requestCallback(), engine->freeCallback());
    std::optional<QString> text;
    if (error) {
      text = QString::fromUtf8(error);
      core->stringFree(error);
    }
    onMainThread([self, text, startedPort] {
      if (self) self->coreStartFinished(text, startedPort);
    });
  });
}

void AppDelegate::coreStartFinished(std::optional<QString> error, int port) {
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
