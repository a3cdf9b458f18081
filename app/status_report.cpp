// What a status query of the running instance answers (`quorvel --status`): the sharing
// state as the window shows it, so that a script reports this application's own result
// rather than whatever answers on the port.
#include <QJsonDocument>
#include <QJsonObject>

#include "app/app_delegate.hpp"

namespace quorvel {

QByteArray AppDelegate::statusReport() const {
  const bool failed = statusOverride && statusOverride->kind == StatusOverride::Kind::failure;
  const char* state = busy ? (running ? "stopping" : "starting")
                      : running ? "sharing"
                      : failed  ? "failed"
                                : "stopped";
  QJsonObject report{{"state", state}, {"server", serverStatus->text()}, {"detail", connectionStatus->text()}};
  if (running && !busy) {
    report["internet"] = internetMode();
    if (!internetMode()) {
      report["port"] = lastPort;
      report["lan"] = devNoAuth ? devNoAuthLan : lanCheck->isChecked();
      // The HTTPS port when HTTPS serves (0 when it does not), as the address lines show it.
      report["tlsPort"] = tlsPort;
    }
    if (const auto link = viewerLink()) report["link"] = *link;
  }
  if (failed && statusOverride->failureText) report["failure"] = statusOverride->failureText();
  return QJsonDocument(report).toJson(QJsonDocument::Compact);
}

}  // namespace quorvel
