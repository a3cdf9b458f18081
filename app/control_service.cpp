#include "app/control_service.hpp"

#include <QUrl>
#include <QUtf8StringView>

#ifndef QUORVEL_CONTROL_URL
#error "QUORVEL_CONTROL_URL is set by the build"
#endif

namespace quorvel {

bool namesControlService(const QString& address) {
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != "https") return false;
  QString host = url.host().toLower();
  if (host.endsWith('.')) host.chop(1);
  return !host.isEmpty() && host != "invalid" && !host.endsWith(".invalid");
}

QString controlServiceAddress() {
  // The core's reading of the variable: set (even empty) wins, unless it is not UTF-8.
  if (qEnvironmentVariableIsSet("QUORVEL_FRP_CONTROL_URL")) {
    const QByteArray value = qgetenv("QUORVEL_FRP_CONTROL_URL");
    if (QUtf8StringView(value).isValidUtf8()) return QString::fromUtf8(value);
  }
  return QStringLiteral(QUORVEL_CONTROL_URL);
}

}  // namespace quorvel
