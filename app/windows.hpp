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

// The main window's content: 480 points wide and at least 500 high, taller when its texts
// need it (this platform's fonts and a sharing state's address lines take more room than
// 500 points hold), so that no line is squeezed or cut.
class MainContent final : public QWidget {
 public:
  static constexpr int kWidth = 480;
  static constexpr int kMinimumHeight = 500;
  MainContent();

 protected:
  bool event(QEvent* event) override;

 private:
  void fit();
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
