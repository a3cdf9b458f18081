#include "app/single_instance.hpp"

#include <QLocalSocket>

namespace quorvel {

namespace {

// In the user's temporary directory, so sessions with their own TMPDIR stay apart.
const QString kName = QStringLiteral("quorvel-instance");

}  // namespace

bool SingleInstance::handOffToRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(kName);
  if (!socket.waitForConnected(500)) return false;
  socket.write("reopen\n");
  socket.flush();
  socket.waitForBytesWritten(500);
  socket.disconnectFromServer();
  return true;
}

SingleInstance::SingleInstance(std::function<void()> reopen) : reopen_(std::move(reopen)) {
  // A socket left by an instance that crashed answers nobody: take its place.
  QLocalServer::removeServer(kName);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(kName);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      if (reopen_) reopen_();
    }
  });
}

}  // namespace quorvel
