// The one-second status poll and what it shows. The relay line, the address lines, the
// connection line, the device code file and the viewer link are the next step of this
// window (seams below): until then the poll follows whether the server runs.
#include <QJsonDocument>
#include <QJsonObject>

#include "app/app_delegate.hpp"

namespace quorvel {

void AppDelegate::pollStatus() {
  // 1.
  refreshPermissions();
  // 2. The device code: seam (readDeviceCode).
  // 3-4.
  if (busy) return;
  if (!running) {
    refreshControls();
    return;
  }
  char* raw = services_.core->status();
  if (!raw) {
    refreshControls();
    return;
  }
  refreshRunningStatus(QString::fromUtf8(raw));
  // 11.
  services_.core->stringFree(raw);
}

void AppDelegate::refreshRunningStatus(const QString& statusText) {
  // 5. A status that is not an object is ignored for this tick.
  const QJsonDocument doc = QJsonDocument::fromJson(statusText.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject status = doc.object();
  // 6.
  if (status.value("running").toBool(false) && status.value("running").isBool()) {
    serverStatus->setText(say(texts::sharingRunning));
  } else {
    running = false;
    serverStatus->setText(say(texts::sharingStoppedUnexpectedly));
  }
  // 7.
  if (running) {
    debugStreamPath = status.value("debugStreamPath").toString();
    const QJsonValue tls = status.value("tlsPort");
    tlsPort = tls.isDouble() ? tls.toInt() : 0;
  } else {
    debugStreamPath.clear();
    tlsPort = 0;
  }
  refreshControls();
  // 8-10. Relay line, address lines and connection line: seam.
  refreshAddresses(lastPort);
  refreshControls();
}

QString AppDelegate::readDeviceCode() {
  // The device code file of the peer-to-peer tunnel: seam; the relay's report fills
  // `cachedDeviceID` once the status poll reads it.
  return cachedDeviceID;
}

std::optional<QString> AppDelegate::viewerLink() const {
  // Seam: the local and internet links come with the address lines.
  return std::nullopt;
}

void AppDelegate::refreshAddresses(int port) {
  lastPort = port;
  // Seam: the address lines.
  refreshDebugAddresses();
}

void AppDelegate::refreshDebugAddresses() {
  if (running && !debugStreamPath.isEmpty()) {
    const QString local = "http://127.0.0.1:" + QString::number(lastPort) + debugStreamPath;
    debugLocal->setText(local);
    debugLocal->setToolTip(local);
    if (debugHosts->currentIndex() >= 0) {
      const QString lan = "http://" + debugHosts->currentText() + ":" + QString::number(lastPort) + debugStreamPath;
      debugLAN->setText(lan);
      debugLAN->setToolTip(lan);
      return;
    }
  } else {
    debugLocal->setText(texts::emptyValue);
    debugLocal->setToolTip({});
  }
  debugLAN->setText(say(texts::lanStreamDisabled));
  debugLAN->setToolTip({});
}

}  // namespace quorvel
