// One application per user session. A second launch asks the first to show its window
// (the reopen of a desktop without a dock) and ends; a status query (`quorvel --status`,
// what the run scripts ask) gets the running instance's state as one line of JSON.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <functional>
#include <optional>

namespace quorvel {

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  // True when another instance took the request to reopen: this one should end.
  static bool handOffToRunningInstance();
  // The running instance's status line; none when no instance answers.
  static std::optional<QByteArray> queryRunningInstance();
  // Listens for later launches and queries: `reopen` runs for each launch, `status`
  // gives the answer to each query.
  SingleInstance(std::function<void()> reopen, std::function<QByteArray()> status);

 private:
  QLocalServer server_;
  std::function<void()> reopen_;
  std::function<QByteArray()> status_;
};

}  // namespace quorvel
