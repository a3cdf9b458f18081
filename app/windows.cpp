#include "app/windows.hpp"

#include <QLayout>

#include <algorithm>

#include "app/app_delegate.hpp"

namespace quorvel {

MainWindow::MainWindow(AppDelegate& delegate) : delegate_(&delegate) {}

MainContent::MainContent() { setFixedSize(kWidth, kMinimumHeight); }

bool MainContent::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // A text changed size or a line was shown or hidden: the layout asks again.
  if (event->type() == QEvent::LayoutRequest) fit();
  return handled;
}

void MainContent::fit() {
  if (!layout()) return;
  const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth)
                                                   : layout()->totalSizeHint().height();
  const int height = std::max(kMinimumHeight, needed);
  if (height != this->height()) setFixedHeight(height);
}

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
