#include "app/app_delegate.hpp"
#include "app/core_start_gate.hpp"

#include <QApplication>
#include <QScreen>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/widgets.hpp"
#include "app/windows.hpp"

namespace quorvel {

namespace {

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace

template <class W, class... A>
W* AppDelegate::make(A&&... args) {
  W* w = new W(std::forward<A>(args)...);
  created_.emplace_back(w);
  return w;
}

AppDelegate::AppDelegate(AppServices services) : services_(std::move(services)) {
  using texts::emptyValue;
  updateStatus = make<QLabel>();
  updateStatus->setTextFormat(Qt::PlainText);
  updateStatus->setWordWrap(true);
  checkUpdateButton = make<QPushButton>(say(texts::checkForUpdates));
  downloadUpdateButton = make<QPushButton>(say(texts::downloadUpdate));
  autoUpdateCheck = make<QCheckBox>(say(texts::autoCheckUpdates));
  autoUpdateDownload = make<QCheckBox>(say(texts::autoDownloadUpdates));
  updateProgress = make<QProgressBar>();
  updateProgress->setRange(0, 100);
  updateProgress->setTextVisible(false);
  updateProgress->hide();

  portField = make<QLineEdit>("8787");
  passwordField = make<QLineEdit>();
  passwordField->setEchoMode(QLineEdit::Password);
  plainPasswordField = make<QLineEdit>();
  showPasswordCheck = make<QCheckBox>(say(texts::showPassword));
  rememberPasswordCheck = make<QCheckBox>(say(texts::rememberPassword));
  regeneratePasswordButton = make<QPushButton>(say(texts::generatePassword));
  copyPasswordButton = make<QPushButton>(say(texts::copyPassword));
  copyLinkButton = make<QPushButton>(say(texts::copyLink));
  noticeLabel = make<QLabel>();
  noticeLabel->setTextFormat(Qt::PlainText);

  lanCheck = make<QCheckBox>(say(texts::allowLan));
  tunnelCheck = make<QCheckBox>(say(texts::allowInternet));
  internetPopup = make<QComboBox>();
  autoCheck = make<QCheckBox>(say(texts::autoStart));

  fpsPopup = make<QComboBox>();
  formatPopup = make<QComboBox>();
  widthPopup = make<QComboBox>();
  displayPopup = make<QComboBox>();
  qualitySlider = make<QSlider>(Qt::Horizontal);
  qualitySlider->setRange(30, 90);
  qualitySlider->setSingleStep(10);
  qualitySlider->setPageStep(10);
  qualitySlider->setTickInterval(10);
  qualitySlider->setTickPosition(QSlider::TicksBelow);
  setQuality(0.62);

  advanced = make<QWidget>();
  advancedButton = make<QPushButton>(say(texts::settingsButton));
  mediaSummary = makeLabel("", 12, QFont::Normal);
  created_.emplace_back(mediaSummary);
  serverStatus = makeLabel(say(texts::sharingStopped), 16, QFont::DemiBold);
  created_.emplace_back(serverStatus);
  connectionStatus = makeLabel(say(texts::waitingToStart), 13, QFont::Normal);
  created_.emplace_back(connectionStatus);
  relayStatusLabel = makeLabel("", 12, QFont::Normal);
  created_.emplace_back(relayStatusLabel);
  addressLabel = makeLabel(emptyValue, 12, QFont::Normal);
  created_.emplace_back(addressLabel);
  deviceIDValue = makeLabel(emptyValue, 15, QFont::DemiBold);
  created_.emplace_back(deviceIDValue);
  copyDeviceID = make<QPushButton>(say(texts::copyCode));
  screenPermission = makeLabel(say(texts::screenChecking), 13, QFont::Normal);
  created_.emplace_back(screenPermission);
  inputPermission = makeLabel(say(texts::inputChecking), 13, QFont::Normal);
  created_.emplace_back(inputPermission);
  startButton = make<QPushButton>(say(texts::startSharing));
  openButton = make<QPushButton>(say(texts::openControlPage));
  languageButton = make<QPushButton>(say(texts::languageButton));

  debugLocal = makeLabel(emptyValue, 10, QFont::Normal);
  created_.emplace_back(debugLocal);
  debugLAN = makeLabel(emptyValue, 10, QFont::Normal);
  created_.emplace_back(debugLAN);
  debugHosts = make<QComboBox>();
  copyDebugLocal = make<QPushButton>(say(texts::copyLocalUrl));
  copyDebugLAN = make<QPushButton>(say(texts::copyLanUrl));

  passwordLoaded = true;
  defaults = std::make_unique<Defaults>(services_.defaultsPath.isEmpty() ? Defaults::standardPath()
                                                                         : services_.defaultsPath);
  devNoAuth = envIsOne("LARKSPIRE_DEV_NO_AUTH");
  devNoAuthLan = envIsOne("LARKSPIRE_DEV_NO_AUTH_LAN");
}

AppDelegate::~AppDelegate() {
  if (timer) timer->stop();
  // Before the user defaults that its preferences read.
  updater.reset();
  delete statusItem.data();
  delete trayMenu_.data();
  delete settingsWindow.data();
  delete window.data();
  for (auto& w : created_)
    if (w && !w->parent()) delete w.data();
}

double AppDelegate::quality() const { return qualitySlider->value() / 100.0; }

void AppDelegate::setQuality(double value) {
  if (!std::isfinite(value)) value = 0.62;
  qualitySlider->setValue(int(std::lround(std::clamp(value, 0.3, 0.9) * 100)));
}

bool AppDelegate::internetMode() const { return services_.core->frpSupported() != 0 && tunnelCheck->isChecked(); }

QLineEdit* AppDelegate::visiblePasswordField() const {
  return showPasswordCheck->isChecked() ? plainPasswordField : passwordField;
}

void AppDelegate::equalizePasswordFields() {
  QLineEdit* visible = visiblePasswordField();
  QLineEdit* hidden = visible == passwordField ? plainPasswordField : passwordField;
  if (hidden->text() != visible->text()) hidden->setText(visible->text());
}

void AppDelegate::showFailure(std::function<QString()> text) {
  statusOverride = StatusOverride::failure(text);
  serverStatus->setText(say(texts::startupFailed));
  connectionStatus->setText(text());
  beep();
}

void AppDelegate::beep() {
  if (services_.beep) services_.beep();
  else QApplication::beep();
}

bool AppDelegate::applicationShouldHandleReopen() {
  showWindow();
  return true;
}

bool AppDelegate::windowShouldClose(QWidget* which) {
  if (which == settingsWindow.data()) {
    if (commitSettings()) which->hide();
    return false;
  }
  // Hidden, the window comes back through the tray item. On a desktop without a tray
  // nothing would show that the application still runs (and may be sharing): there it
  // is minimised, and stays in the taskbar or the window manager's list.
  if (QSystemTrayIcon::isSystemTrayAvailable()) which->hide();
  else which->showMinimized();
  return false;
}

void AppDelegate::quit() {
  if (services_.terminate) services_.terminate();
  else QCoreApplication::exit(0);
}

void AppDelegate::showWindow() {
  if (!window) return;
  if (window->isMinimized()) window->showNormal();
  else window->show();
  window->raise();
  window->activateWindow();
}

void AppDelegate::toggleAdvanced() {
  if (!settingsWindow) return;
  if (window) {
    // Centred over the main window's screen, as the panel's first placement.
    const QRect area = window->screen() ? window->screen()->availableGeometry() : QRect();
    if (area.isValid()) settingsWindow->move(area.center() - settingsWindow->rect().center());
  }
  settingsWindow->show();
  settingsWindow->raise();
  settingsWindow->activateWindow();
}

void AppDelegate::closeSettings() {
  if (!commitSettings()) return;
  if (settingsWindow) settingsWindow->hide();
}

}  // namespace quorvel
