#include "app/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QLocalSocket>
#include <cerrno>

namespace quorvel {

namespace {

const QString kName = QStringLiteral("quorvel-instance");
constexpr int kWaitMs = 2000;
// A request is one short word; a longer line is nobody we serve, and buffering it
// without end would take the application's memory.
constexpr qint64 kMaxRequest = 4096;

// This user's own directory, closed to everyone else. A missing one is made so; one that
// exists is used only as it is, never repaired, since another user may be holding it.
bool privateDirectory(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  if (::mkdir(name.constData(), 0700) == 0) return ::chmod(name.constData(), 0700) == 0;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The server at the other end of a connected socket runs as this user.
bool servedByThisUser(const QLocalSocket& socket) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  return ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::geteuid();
}

// A connection to an instance of this user at `socket`.
bool connectToOwnInstance(QLocalSocket& connection, const QString& socket) {
  connection.connectToServer(socket);
  return connection.waitForConnected(kWaitMs) && servedByThisUser(connection);
}

struct Reply {
  bool reached = false;             // an instance of this user took the request
  std::optional<QByteArray> line;   // its answer, when it gave one in time
};

// One request line to the running instance and its one answer line.
Reply ask(const QString& socket, const QByteArray& request) {
  QLocalSocket connection;
  if (!connectToOwnInstance(connection, socket)) return {};
  // The instance runs even when its main thread is too busy to answer in time; the
  // request then waits in the socket until it gets to it.
  Reply reply{true, std::nullopt};
  connection.write(request + "\n");
  if (!connection.waitForBytesWritten(kWaitMs) && connection.bytesToWrite() > 0) return reply;
  while (!connection.canReadLine())
    if (!connection.waitForReadyRead(kWaitMs)) return reply;
  reply.line = connection.readLine().trimmed();
  return reply;
}

}  // namespace

InstancePlace SingleInstance::locate() {
  QString directory = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // Never the temporary directory of the environment: a run with a TMPDIR of its own
  // would be out of reach of `--status` from the user's shell.
  if (directory.isEmpty()) directory = QStringLiteral("/tmp/quorvel-") + QString::number(::geteuid());
  if (!privateDirectory(directory)) return {QString(), directory};
  return {directory + '/' + kName, QString()};
}

bool SingleInstance::handOffToRunningInstance(const QString& socket) { return ask(socket, "reopen").reached; }

std::optional<QByteArray> SingleInstance::queryRunningInstance(const QString& socket) {
  return ask(socket, "status").line;
}

SingleInstance::SingleInstance(const QString& socket, std::function<void()> reopen,
                               std::function<QByteArray()> status)
    : reopen_(std::move(reopen)), status_(std::move(status)) {
  // No access options: the directory already keeps others out, and Qt's way of applying
  // them (a socket made aside and renamed into place) would replace a live instance's name.
  server_.setSocketOptions(QLocalServer::NoOptions);
  if (!server_.listen(socket) && server_.serverError() == QAbstractSocket::AddressInUseError) {
    // A name that nobody of this user answers on was left by an instance that ended, or
    // is another user's: take its place. A live instance keeps it.
    QLocalSocket probe;
    if (connectToOwnInstance(probe, socket)) return;
    probe.abort();
    QLocalServer::removeServer(socket);
    server_.listen(socket);
  }
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      s->setReadBufferSize(kMaxRequest);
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
        if (s->bytesAvailable() >= kMaxRequest) {
          s->abort();
          s->deleteLater();
        }
      };
      connect(s, &QLocalSocket::readyRead, this, handle);
      handle();  // a request that came with the connection
    }
  });
}

}  // namespace quorvel
