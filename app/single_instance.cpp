#include "app/single_instance.hpp"

#include <QLocalSocket>

namespace quorvel {

namespace {

// In the user's temporary directory, so sessions with their own TMPDIR stay apart.
const QString kName = QStringLiteral("quorvel-instance");
constexpr int kWaitMs = 2000;

// One request line to the running instance and its one answer line; none when no
// instance listens or it does not answer.
std::optional<QByteArray> ask(const QByteArray& request) {
  QLocalSocket socket;
  socket.connectToServer(kName);
  if (!socket.waitForConnected(kWaitMs)) return std::nullopt;
  socket.write(request + "\n");
  if (!socket.waitForBytesWritten(kWaitMs)) return std::nullopt;
  while (!socket.canReadLine())
    if (!socket.waitForReadyRead(kWaitMs)) return std::nullopt;
  return socket.readLine().trimmed();
}

}  // namespace

bool SingleInstance::handOffToRunningInstance() { return ask("reopen").has_value(); }

std::optional<QByteArray> SingleInstance::queryRunningInstance() { return ask("status"); }

SingleInstance::SingleInstance(std::function<void()> reopen, std::function<QByteArray()> status)
    : reopen_(std::move(reopen)), status_(std::move(status)) {
  // A socket left by an instance that crashed answers nobody: take its place.
  QLocalServer::removeServer(kName);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(kName);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      auto handle = [this, s] {
        while (s->canReadLine()) {
          const QByteArray request = s->readLine().trimmed();
          QByteArray answer;
          if (request == "reopen") {
            if (reopen_) reopen_();
            answer = "shown";
          } else if (request == "status") {
            answer = status_ ? status_() : QByteArray("{}");
          } else {
            continue;
          }
          s->write(answer + "\n");
          s->flush();
        }
      };
      connect(s, &QLocalSocket::readyRead, this, handle);
      handle();  // a request that came with the connection
    }
  });
}

}  // namespace quorvel
