#include "app/windows.hpp"

#include "app/app_delegate.hpp"

namespace quorvel {

MainWindow::MainWindow(AppDelegate& delegate) : delegate_(&delegate) {}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (delegate_) delegate_->windowShouldClose(this);
}

SettingsPanel::SettingsPanel(AppDelegate& delegate) : delegate_(&delegate) {}

void SettingsPanel::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (delegate_) delegate_->windowShouldClose(this);
}

void SettingsPanel::reject() {
  if (delegate_) delegate_->windowShouldClose(this);
}

}  // namespace quorvel
