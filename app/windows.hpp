// The two top-level windows. Neither ever closes: a close request goes to the delegate,
// which hides the window (the settings panel only once its settings are committed).
#pragma once

#include <QCloseEvent>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>

namespace quorvel {

class AppDelegate;

class MainWindow final : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(AppDelegate& delegate);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QPointer<AppDelegate> delegate_;
};

// A dialog for its default button: Return presses "Done".
class SettingsPanel final : public QDialog {
  Q_OBJECT
 public:
  explicit SettingsPanel(AppDelegate& delegate);

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Escape asks to close like the title bar's button does.
  void reject() override;

 private:
  QPointer<AppDelegate> delegate_;
};

}  // namespace quorvel
