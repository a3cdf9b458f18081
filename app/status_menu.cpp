// The tray item with its menu, and the main window's menu bar. Both menus are rebuilt
// whole after a language switch; a menu that is open is replaced once it closes.
#include <QApplication>
#include <QPainter>
#include <QSvgRenderer>

#include "app/app_delegate.hpp"
#include "app/windows.hpp"

// The resources of a static library are registered by hand, outside any namespace.
static void registerResources() { Q_INIT_RESOURCE(resources); }

namespace quorvel {

namespace {

QIcon statusIcon() {
  registerResources();
  QSvgRenderer renderer(QStringLiteral(":/quorvel/status_icon.svg"));
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// The Edit menu's actions work on whichever text field has the focus.
template <class F>
void onFocusedField(F f) {
  if (auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget())) f(field);
}

}  // namespace

void AppDelegate::installStatusItem() {
  statusItem = new QSystemTrayIcon(statusIcon(), this);
  statusItem->setToolTip(texts::statusItemDescription);
  // Activating the item shows the window: without a menu bar entry this is the way back.
  connect(statusItem, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showWindow();
  });
  statusItem->show();
}

QMenuBar* AppDelegate::buildMainMenu() {
  auto* bar = new QMenuBar;
  QMenu* app = bar->addMenu(texts::appName);
  app->addAction(say(texts::checkForUpdatesMenu), this, &AppDelegate::checkForUpdates);
  app->addAction(say(texts::settingsMenu), QKeySequence(Qt::CTRL | Qt::Key_Comma), this,
                 &AppDelegate::toggleAdvanced);
  app->addAction(say(texts::quitQuorvel), QKeySequence(Qt::CTRL | Qt::Key_Q), this, &AppDelegate::quit);
  QMenu* edit = bar->addMenu(say(texts::edit));
  edit->addAction(say(texts::cut), QKeySequence::Cut, this, [] { onFocusedField([](QLineEdit* f) { f->cut(); }); });
  edit->addAction(say(texts::copy), QKeySequence::Copy, this, [] { onFocusedField([](QLineEdit* f) { f->copy(); }); });
  edit->addAction(say(texts::paste), QKeySequence::Paste, this,
                  [] { onFocusedField([](QLineEdit* f) { f->paste(); }); });
  edit->addAction(say(texts::selectAll), QKeySequence::SelectAll, this,
                  [] { onFocusedField([](QLineEdit* f) { f->selectAll(); }); });
  return bar;
}

QMenu* AppDelegate::buildTrayMenu() {
  auto* menu = new QMenu;
  menu->addAction(say(texts::showQuorvel), this, &AppDelegate::showWindow);
  trayShare = menu->addAction(say(running ? texts::stopSharing : texts::startSharing), this,
                              &AppDelegate::toggleServer);
  trayShare->setEnabled(!busy);
  trayCopyLink = menu->addAction(say(texts::copyLink), this, &AppDelegate::copyShareLink);
  trayCopyLink->setEnabled(viewerLink().has_value());
  menu->addAction(say(texts::settingsMenu), this, &AppDelegate::toggleAdvanced);
  menu->addSeparator();
  menu->addAction(say(texts::quit), QKeySequence(Qt::CTRL | Qt::Key_Q), this, &AppDelegate::quit);
  return menu;
}

void AppDelegate::replaceTrayMenu() {
  QMenu* old = trayMenu_;
  trayMenu_ = buildTrayMenu();
  if (statusItem) statusItem->setContextMenu(trayMenu_);
  if (old) old->deleteLater();
  trayMenuStale_ = false;
}

void AppDelegate::rebuildStatusMenu() {
  if (window) {
    // The menu bar's own replacement deletes the old bar later.
    QMenuBar* old = window->menuBar();
    const bool open = old && old->activeAction() && old->activeAction()->menu() &&
                      old->activeAction()->menu()->isVisible();
    if (!open) window->setMenuBar(buildMainMenu());
  }
  if (trayMenu_ && trayMenu_->isVisible()) {
    if (!trayMenuStale_) {
      trayMenuStale_ = true;
      connect(trayMenu_, &QMenu::aboutToHide, this, [this] {
        QTimer::singleShot(0, this, [this] {
          if (trayMenuStale_) replaceTrayMenu();
        });
      });
    }
    return;
  }
  replaceTrayMenu();
}

}  // namespace quorvel
