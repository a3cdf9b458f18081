#include "app_fixture.hpp"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QStringList>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/platform/platform.hpp"

namespace quorvel::test {

namespace {
int argcStore = 1;
char argv0[] = "quorvel-test";
char* argvStore[] = {argv0, nullptr};
}  // namespace

void AppTest::startSession(const SessionOptions& options) {
  char pattern[] = "/tmp/quorvel-test-XXXXXX";
  root_ = mkdtemp(pattern);
  for (const char* d : {"/home", "/config/Quorvel", "/cache", "/tmp"}) std::filesystem::create_directories(root_ + d);
  setenv("HOME", (root_ + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ + "/tmp").c_str(), 1);
  setenv("LANGUAGE", options.language.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_FONT_DPI", "96", 1);
  setenv("QT_SCALE_FACTOR", "1", 1);
  unsetenv("LARKSPIRE_DEV_NO_AUTH");
  unsetenv("LARKSPIRE_DEV_NO_AUTH_LAN");
  unsetenv("QUORVEL_FRP_CONTROL_URL");  // the build's own address unless a case names one
  if (!options.keepSessionBus) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  {
    std::ofstream conf(confPath());
    conf << "[General]\n";
    bool updateChecksNamed = false;
    for (const auto& line : options.profile) {
      conf << line << "\n";
      updateChecksNamed = updateChecksNamed || line.rfind("autoCheckUpdates=", 0) == 0;
    }
    if (!updateChecksNamed) conf << "autoCheckUpdates=false\n";
  }
  xvfb_ = std::make_unique<lk::test::Xvfb>(options.screen, options.xvfbExtra);
  if (!xvfb_->running()) return;
  setenv("DISPLAY", xvfb_->display().c_str(), 1);
  app_ = std::make_unique<QApplication>(argcStore, argvStore);
  QApplication::setQuitOnLastWindowClosed(false);
}

AppDelegate& AppTest::launch(std::shared_ptr<larkspire::desktop::DisplayProbe> probe, PasswordStore* passwords,
                             CoreApi* core) {
  if (!probe) probe = larkspire::desktop::makeX11Platform(xvfb_->display().c_str()).display;
  core_ = std::make_unique<RecordingCore>();
  engine_ = std::make_unique<RecordingEngine>(probe);
  AppServices services;
  services.core = core ? core : core_.get();
  services.engine = engine_.get();
  services.passwords = passwords ? passwords : &memoryStore_;
  services.beep = [this] { ++beeps_; };
  services.terminate = [this] { quitRequested_ = true; };
  services.updater = updaterServices_;
  services.opener = &opener_;
  delegate_ = std::make_unique<AppDelegate>(std::move(services));
  delegate_->applicationDidFinishLaunching();
  pump(100);
  return *delegate_;
}

void AppTest::TearDown() {
  delegate_.reset();
  app_.reset();
  xvfb_.reset();
  if (!root_.empty()) std::filesystem::remove_all(root_);
}

void AppTest::pump(int ms) {
  QElapsedTimer t;
  t.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  } while (t.elapsed() < ms);
}

bool AppTest::waitFor(const std::function<bool()>& condition, int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (condition()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return condition();
}

std::string AppTest::clippedOnceSettled(QWidget* root) {
  waitFor([&] { return clippedTexts(root).isEmpty(); });
  return clippedTexts(root).join("\n").toStdString();
}

std::string AppTest::confPath() const { return root_ + "/config/Quorvel/Quorvel.conf"; }

std::string AppTest::readConf() const {
  std::ifstream in(confPath());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void AppTest::screenshot(QWidget* widget, const std::string& name) {
  std::filesystem::create_directories(QUORVEL_SCREENSHOT_DIR);
  const std::string path = std::string(QUORVEL_SCREENSHOT_DIR) + "/" + name + ".png";
  ASSERT_TRUE(widget->window()->grab().save(QString::fromStdString(path))) << path;
}

std::string AppTest::output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

QWidget* findByText(QWidget* root, const QString& text) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (auto* l = qobject_cast<QLabel*>(w); l && l->text() == text) return w;
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->text() == text) return w;
  }
  return nullptr;
}

int topInWindow(QWidget* w) { return w->mapTo(w->window(), QPoint(0, 0)).y(); }

QStringList clippedTexts(QWidget* root) {
  QStringList found;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    QString text;
    QSize needed;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      text = l->text();
      if (text.isEmpty()) continue;
      // A wrapped label's own hint is for some width of Qt's choosing; what counts is the
      // height its text takes at the width it got.
      needed = l->wordWrap() ? QSize(0, l->heightForWidth(l->width())) : l->sizeHint();
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      text = b->text();
      if (text.isEmpty()) continue;
      needed = b->sizeHint();
    } else {
      continue;
    }
    QScrollArea* scroller = nullptr;
    for (QWidget* p = w->parentWidget(); p && !scroller; p = p->parentWidget()) scroller = qobject_cast<QScrollArea*>(p);
    QString why;
    if (w->width() < needed.width() || w->height() < needed.height()) {
      why = QString("%1x%2 for %3x%4").arg(w->width()).arg(w->height()).arg(needed.width()).arg(needed.height());
    } else if (scroller) {
      // Scrolled out of view vertically is fine; cut at the side is not.
      const int left = w->mapTo(scroller->viewport(), QPoint(0, 0)).x();
      if (left < 0 || left + w->width() > scroller->viewport()->width()) why = "past the scroll area's side";
    } else if (w->visibleRegion().boundingRect() != w->rect()) {
      const QRect seen = w->visibleRegion().boundingRect();
      why = QString("shown %1x%2 of %3x%4").arg(seen.width()).arg(seen.height()).arg(w->width()).arg(w->height());
    } else {
      // Inside the window's own area (a fixed-size content clips what runs past it).
      const QRect inWindow(w->mapTo(w->window(), QPoint(0, 0)), w->size());
      if (!w->window()->rect().contains(inWindow)) why = "past the window's edge";
    }
    if (!why.isEmpty()) found << QString("%1 \"%2\": %3").arg(w->metaObject()->className(), text, why);
  }
  return found;
}

}  // namespace quorvel::test
