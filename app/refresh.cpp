// The window follows the state: status lines, enabled and hidden controls, titles.
#include "app/app_delegate.hpp"
#include "app/option_tables.hpp"
#include "app/widgets.hpp"
#include "app/windows.hpp"
#include "desktop/app_settings.hpp"
#include "kit/log.hpp"

#include <algorithm>

namespace quorvel {

void AppDelegate::refreshState() {
  // 1. Server and connection lines.
  if (statusOverride && statusOverride->kind == StatusOverride::Kind::failure) {
    serverStatus->setText(say(texts::startupFailed));
    connectionStatus->setText(statusOverride->failureText());
  } else if (!statusOverride) {
    serverStatus->setText(say(running ? texts::sharingRunning : texts::sharingStopped));
    if (!running) connectionStatus->setText(say(texts::waitingToStart));
  } else {
    serverStatus->setText(say(statusOverride->busyText));
  }
  // 2. The passwordless development mode.
  if (devNoAuth) {
    passwordField->setPlaceholderText(say(devNoAuthLan ? texts::lanDevPlaceholder : texts::localDevPlaceholder));
    if (!statusOverride) connectionStatus->setText(say(devNoAuthLan ? texts::lanDevStatus : texts::localDevStatus));
  } else {
    passwordField->setPlaceholderText(say(texts::passwordPlaceholder));
  }
  plainPasswordField->setPlaceholderText(passwordField->placeholderText());
  // 3.
  if (notice) noticeLabel->setText(say(*notice));
  // 4.
  if (running) refreshAddresses(lastPort);
  else addressLabel->setText(texts::emptyValue);
  // 5.
  refreshPermissions();
  refreshControls();
  if (running && !statusOverride) pollStatus();
}

void AppDelegate::refreshControls() {
  const bool editable = !running && !busy;
  const bool internet = internetMode();
  // 1-2.
  for (QWidget* control : configControls) control->setEnabled(editable);
  internetPopup->setEnabled(editable && tunnelCheck->isChecked());
  // 3.
  if (internet) {
    portField->setEnabled(false);
    lanCheck->setEnabled(false);
  }
  if (portSettingsRow) portSettingsRow->setVisible(!internet);
  lanCheck->setVisible(!internet);
  // 4.
  if (debugContainer) debugContainer->hide();
  // 5.
  if (modeWarning) modeWarning->setText(say(internet ? texts::internetWarning : texts::lanWarning));
  // 6.
  displayPopup->setEnabled(!displays.empty() && editable);
  // 7.
  startButton->setText(say(running ? texts::stopSharing : texts::startSharing));
  // 8.
  const bool haveLink = viewerLink().has_value();
  openButton->setEnabled(haveLink);
  copyLinkButton->setEnabled(haveLink);
  if (trayCopyLink) trayCopyLink->setEnabled(haveLink);
  // 9.
  const QString code = readDeviceCode();
  copyDeviceID->setEnabled(!code.isEmpty());
  if (code.isEmpty()) deviceIDValue->setText(say(texts::deviceCodePlaceholder));
  deviceIDValue->setFont(monospaced(code.isEmpty() ? 15 : 28, QFont::DemiBold));
  // 10.
  copyPasswordButton->setEnabled(!devNoAuth && !visiblePasswordField()->text().isEmpty());
  showPasswordCheck->setEnabled(!devNoAuth);
  // 11.
  if (trayShare) {
    trayShare->setEnabled(!busy);
    trayShare->setText(startButton->text());
  }
  // 12.
  copyDebugLocal->setEnabled(running && !busy && !debugStreamPath.isEmpty());
  copyDebugLAN->setEnabled(copyDebugLocal->isEnabled() && debugHosts->count() > 0);
  debugHosts->setEnabled(copyDebugLAN->isEnabled());
  // 13.
  if (!running) {
    debugStreamPath.clear();
    refreshDebugAddresses();
  }
  // 14.
  refreshMediaSummary();
  refreshUpdateSection();
}

void AppDelegate::refreshMediaSummary() {
  const bool jpeg = std::string_view(clampedOption(encodingOptions(), formatPopup->currentIndex()).value) == "jpeg";
  const int widthIndex = widthPopup->currentIndex();
  const QString width = widthIndex >= 0 ? widthPopup->itemText(widthIndex) : QStringLiteral("1920 px");
  const int fps = clampedOption(frameRateOptions(), fpsPopup->currentIndex()).value;
  mediaSummary->setText(say(jpeg ? texts::summaryJpeg : texts::summaryHevc) + " · " + width + " · " +
                        QString::number(fps) + " FPS");
}

namespace {

// Release notes come from the feed: escaped and forced into rich text, so that a tool
// tip shows them as written, markup included, with their line breaks.
QString notesToolTip(const std::string& notes) {
  if (notes.empty()) return {};
  return "<p style='white-space:pre-wrap'>" + QString::fromStdString(notes).toHtmlEscaped() + "</p>";
}

}  // namespace

void AppDelegate::refreshUpdateSection() {
  using Phase = updater::MacOnlineUpdater::Phase;
  if (!updater) return;
  const Phase phase = updater->phase();
  const bool inProgress = updater::isBusy(phase);
  const auto& release = updater->release();
  updateStatus->setText(QString::fromStdString(updater->updateStatusText(englishNow())));
  updateStatus->setToolTip(release ? notesToolTip(release->notes) : QString());
  setTextColor(updateStatus, phase == Phase::failed ? systemOrange() : secondaryLabelColor());
  updateStatus->show();
  checkUpdateButton->setEnabled(!inProgress);
  downloadUpdateButton->setVisible(release.has_value());
  downloadUpdateButton->setText(say(phase == Phase::ready ? texts::openInstaller : texts::downloadUpdate));
  downloadUpdateButton->setEnabled(!inProgress && release && (phase != Phase::ready || (!running && !busy)));
  updateProgress->setVisible(phase == Phase::downloading);
  if (phase == Phase::downloading && release) {
    const std::int64_t size = std::max<std::int64_t>(release->bytes, 1);
    updateProgress->setValue(int(std::clamp<std::int64_t>(100 * updater->downloaded() / size, 0, 100)));
  }
}

void AppDelegate::checkForUpdates() {
  // The manual check runs whatever "autoCheckUpdates" says.
  if (updater) updater->checkNow();
}

void AppDelegate::updatePreferencesChanged() {
  defaults->set("autoCheckUpdates", autoUpdateCheck->checkState() == Qt::Checked);
  defaults->set("autoDownloadUpdates", autoUpdateDownload->checkState() == Qt::Checked);
  if (updater && autoUpdateDownload->checkState() == Qt::Checked &&
      updater->phase() == updater::MacOnlineUpdater::Phase::available)
    updater->downloadUpdate();
  refreshUpdateSection();
}

void AppDelegate::downloadOrOpenUpdate() {
  if (!updater) return;
  if (updater->phase() != updater::MacOnlineUpdater::Phase::ready) return updater->downloadUpdate();
  // The installer replaces this application: never while it shares the desktop.
  if (running || busy) return;
  QPointer<AppDelegate> self(this);
  updater->openVerifiedInstaller([self](updater::UpdateResult<std::filesystem::path> verified) {
    // A failure is the updater's to show; it has recorded it already.
    if (!self || !verified || self->running || self->busy) return;
    InstallerOpener& opener = self->services_.opener ? *self->services_.opener : self->desktopOpener_;
    const QString path = QString::fromStdString(verified->string());
    if (!opener.open(path)) LK_LOG_WARN("app", "nothing opened the installer {}", verified->string());
  });
}

void AppDelegate::settingsChanged() {
  if (!running && !busy) commitSettings();
  refreshControls();
}

void AppDelegate::formatChanged() {
  namespace settings = larkspire::app_settings;
  settings::setEncoding(settings::encodingFromText(clampedOption(encodingOptions(), formatPopup->currentIndex()).value));
  if (!running && !busy) commitSettings();
  refreshControls();
}

void AppDelegate::internetModeChanged() {
  cachedDeviceID.clear();
  frpPublicURL.reset();
  deviceIDValue->setText(texts::emptyValue);
  deviceIDValue->setToolTip({});
  refreshControls();
}

}  // namespace quorvel
