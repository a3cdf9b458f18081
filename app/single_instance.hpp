// One application per user session. A second launch asks the first to show its window
// (the reopen of a desktop without a dock) and ends; a status query (`quorvel --status`,
// what the run scripts ask) gets the running instance's state as one line of JSON.
//
// The socket lives in a directory that only this user can use, and an answer counts
// only from a server of this user: another account on the machine can neither keep the
// application from starting nor speak for it.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace quorvel {

// Where the instance's socket is, or why there is no safe place for it.
struct InstancePlace {
  QString socket;     // full path; empty when `unsafeDirectory` is set
  QString unsafeDirectory;  // a directory that is another user's or open to others
};

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  // $XDG_RUNTIME_DIR when it is set, else /tmp/quorvel-UID (made 0700 when missing); the
  // directory must belong to this user and be closed to everyone else.
  static InstancePlace locate();
  // True when an instance of this user runs at `socket`: it has the request to reopen
  // (it answers when its main thread is free), and this launch should end.
  static bool handOffToRunningInstance(const QString& socket);
  // The running instance's status line; none when no instance of this user answers.
  static std::optional<QByteArray> queryRunningInstance(const QString& socket);
  // Listens at `socket` for later launches and queries: `reopen` runs for each launch,
  // `status` gives the answer to each query. A name left by an instance that ended (or
  // held by another user's server) is taken over; a live instance of this user keeps it,
  // and then `listening()` is false.
  SingleInstance(const QString& socket, std::function<void()> reopen, std::function<QByteArray()> status);
  bool listening() const { return server_.isListening(); }

 private:
  QLocalServer server_;
  std::function<void()> reopen_;
  std::function<QByteArray()> status_;
};

}  // namespace quorvel
