// The one-second status poll and the lines it shows: server, relay, addresses,
// connection, the device code, and the viewer link that the copy and open actions use.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/app_delegate.hpp"
#include "app/private_addresses.hpp"
#include "app/share_link.hpp"
#include "app/widgets.hpp"

namespace quorvel {

namespace {

// A member of the wrong type counts as absent.
bool isTrue(const QJsonObject& object, const QString& key) {
  const QJsonValue v = object.value(key);
  return v.isBool() && v.toBool();
}

std::optional<QJsonObject> objectMember(const QJsonObject& object, const QString& key) {
  const QJsonValue v = object.value(key);
  if (!v.isObject()) return std::nullopt;
  return v.toObject();
}

// An integer member; `fallback` when it is absent, not a number or not whole.
int integerMember(const QJsonObject& object, const QString& key, int fallback) {
  const QJsonValue v = object.value(key);
  if (!v.isDouble()) return fallback;
  const double d = v.toDouble();
  if (d != double(qint64(d)) || d < 0 || d > 65535) return fallback;
  return int(d);
}

}  // namespace

void AppDelegate::pollStatus() {
  // 1.
  refreshPermissions();
  // 2.
  if (const QString code = readDeviceCode(); !code.isEmpty() && code != deviceIDValue->text()) showDeviceCode(code);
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
  // 11. Released on every path, a parse failure included.
  services_.core->stringFree(raw);
}

void AppDelegate::refreshRunningStatus(const QString& statusText) {
  // 5. A status that is not an object is ignored for this tick.
  const QJsonDocument doc = QJsonDocument::fromJson(statusText.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject status = doc.object();
  // 6.
  if (isTrue(status, "running")) {
    serverStatus->setText(say(texts::sharingRunning));
  } else {
    running = false;
    serverStatus->setText(say(texts::sharingStoppedUnexpectedly));
  }
  // 7.
  if (running) {
    debugStreamPath = textMember(status, "debugStreamPath");
    tlsPort = integerMember(status, "tlsPort", 0);
  } else {
    debugStreamPath.clear();
    tlsPort = 0;
  }
  refreshControls();
  // 8.
  showRelayLine(status);
  // 9.
  refreshAddresses(lastPort);
  // 10.
  showConnectionLine(status);
  // 11.
  refreshControls();
}

void AppDelegate::setRelayLine(const QString& text, const QColor& color) {
  relayStatusLabel->setText(text);
  setTextColor(relayStatusLabel, color);
  relayStatusLabel->show();
}

void AppDelegate::showDeviceCode(const QString& code) {
  deviceIDValue->setText(code);
  deviceIDValue->setToolTip(code);
}

void AppDelegate::showRelayLine(const QJsonObject& status) {
  if (const auto frp = objectMember(status, "frp")) {
    const QString phase = frp->value("phase").isString() ? frp->value("phase").toString() : QStringLiteral("Starting");
    const QString error = textMember(*frp, "error");
    frpPublicURL = shareLinkFromStatus(*frp);
    if (!error.isEmpty()) {
      setRelayLine(say(texts::internetPrefix) + error, systemRed());
    } else if (phase == "Ready") {
      setRelayLine(say(texts::internetEntryVerified), systemGreen());
      if (const QString id = textMember(*frp, "deviceId"); !id.isEmpty()) {
        cachedDeviceID = id;
        showDeviceCode(id);
      }
    } else {
      setRelayLine(say(texts::internetConnectingOpen) + phase + say(texts::internetConnectingClose),
                   secondaryLabelColor());
    }
    return;
  }
  if (const auto tunnel = objectMember(status, "tunnel")) {
    const QString error = textMember(*tunnel, "last_error");
    if (!error.isEmpty()) {
      setRelayLine(say(texts::relayPrefix) + error, systemRed());
    } else if (isTrue(*tunnel, "authenticated")) {
      const bool hasId = tunnel->value("device_id").isString();
      const QString id = textMember(*tunnel, "device_id");
      setRelayLine(say(texts::relayAuthenticated) + (hasId ? id : QString(texts::emptyValue)) + say(texts::relayGuest) +
                       say(isTrue(*tunnel, "visitor_connected") ? texts::relayGuestConnected
                                                                : texts::relayGuestNotConnected),
                   systemGreen());
      if (hasId) {
        cachedDeviceID = id;
        showDeviceCode(id);
      }
    } else {
      setRelayLine(say(isTrue(*tunnel, "relay_connected") ? texts::relayWaitingAuth : texts::relayRetrying),
                   secondaryLabelColor());
    }
    return;
  }
  relayStatusLabel->hide();
}

void AppDelegate::showConnectionLine(const QJsonObject& status) {
  if (internetMode()) {
    const auto frp = objectMember(status, "frp");
    const QString error = frp ? textMember(*frp, "error") : QString();
    if (!error.isEmpty()) {
      serverStatus->setText(say(texts::sharingError));
      connectionStatus->setText(error);
    } else if (frpPublicURL) {
      connectionStatus->setText(say(isTrue(status, "connected") ? texts::viewerConnected : texts::waitingForViewer));
    } else {
      serverStatus->setText(say(texts::connectingInternet));
      connectionStatus->setText(say(texts::verifyingConnection));
    }
    return;
  }
  if (isTrue(status, "debugConnected")) connectionStatus->setText(say(texts::playerConnected));
  else if (isTrue(status, "connected")) connectionStatus->setText(say(texts::browserConnected));
  else connectionStatus->setText(say(texts::waitingForBrowser));
}

QString AppDelegate::readDeviceCode() {
  if (!cachedDeviceID.isEmpty()) return cachedDeviceID;
  // In internet mode the code comes from the relay's report only.
  if (internetMode()) return {};
  QFile file(QDir::homePath() + "/.datachannel/device.id");
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QString code = QString::fromUtf8(file.readAll()).trimmed();
  if (!code.isEmpty()) cachedDeviceID = code;
  return code;
}

std::optional<QString> AppDelegate::viewerLink() const {
  if (!running || busy) return std::nullopt;
  if (internetMode()) return frpPublicURL;
  QString host = QStringLiteral("127.0.0.1");
  if (lanCheck->isChecked()) {
    const QStringList addresses = privateIPv4Addresses();
    if (!addresses.isEmpty()) host = addresses.first();
  }
  return "http://" + host + ":" + QString::number(lastPort);
}

void AppDelegate::refreshAddresses(int port) {
  lastPort = port;
  if (internetMode()) {
    addressLabel->setText(frpPublicURL ? say(texts::internetPrefix) + *frpPublicURL : say(texts::internetWaiting));
    return;
  }
  const QString portText = QString::number(port);
  const bool lanLines = !devNoAuth && lanCheck->isChecked();
  const bool lanApplies = devNoAuth ? devNoAuthLan : lanCheck->isChecked();
  const QStringList addresses = lanLines || lanApplies ? privateIPv4Addresses() : QStringList();
  QStringList lines{say(texts::thisComputerHttp) + portText};
  if (lanLines) {
    for (const QString& address : addresses) lines << say(texts::lanHttp) + address + ":" + portText;
    if (addresses.isEmpty()) lines << say(texts::lanNoAddress);
  }
  if (tlsPort > 0) {
    const QString tls = QString::number(tlsPort);
    lines << say(texts::thisComputerHttps) + tls;
    if (lanLines)
      for (const QString& address : addresses) lines << say(texts::lanHttps) + address + ":" + tls;
  }
  addressLabel->setText(lines.join('\n'));
  // The debug hosts: rebuilt only when they change, keeping the chosen one.
  const QStringList hosts = lanApplies ? addresses : QStringList();
  QStringList current;
  for (int i = 0; i < debugHosts->count(); ++i) current << debugHosts->itemText(i);
  if (current != hosts) {
    const QString selected = debugHosts->currentText();
    const QSignalBlocker quiet(debugHosts);
    debugHosts->clear();
    debugHosts->addItems(hosts);
    if (const int at = int(hosts.indexOf(selected)); at >= 0) debugHosts->setCurrentIndex(at);
  }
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
