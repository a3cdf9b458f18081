// The application's in-process tests: each case gets its own Xvfb, fresh HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME and TMPDIR, a profile with internet access and update
// checks off, no session bus unless it asks for one, the recording core and engine, an
// updater without feeds unless the case names its own, an installer opener that only
// records, and then a QApplication on that display.
#pragma once

#include <QApplication>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_delegate.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "recording_core.hpp"
#include "xvfb.hpp"

namespace quorvel::test {

// The installer images the application asked to open.
class RecordingOpener final : public InstallerOpener {
 public:
  bool open(const QString& path) override {
    opened.push_back(path);
    return true;
  }
  std::vector<QString> opened;
};

struct SessionOptions {
  std::string language = "en_GB:en";                 // LANGUAGE
  // "autoCheckUpdates=false" is added unless a line sets it.
  std::vector<std::string> profile = {"tunnelEnabled=false", "rememberPassword=false"};
  std::vector<std::string> xvfbExtra;
  std::string screen = "1280x900x24";
  bool keepSessionBus = false;                       // the secret-store cases run inside one
};

class AppTest : public ::testing::Test {
 public:
  // A program's output, run with the session's environment.
  static std::string output(const std::string& command);

 protected:
  // Xvfb, environment and profile; then the QApplication.
  void startSession(const SessionOptions& options = {});
  // The delegate on the recording services, launched. `probe` defaults to the X11 probe
  // of the session's display; `core` (the real one, say) replaces the recording core.
  AppDelegate& launch(std::shared_ptr<larkspire::desktop::DisplayProbe> probe = nullptr,
                      PasswordStore* passwords = nullptr, CoreApi* core = nullptr);

  void TearDown() override;

  static void pump(int ms);
  static bool waitFor(const std::function<bool()>& condition, int ms = 20000);
  // clippedTexts(root), one per line, once the layout has settled: a window that grows for
  // longer texts is laid out at its new size only after the X server's answer, which a busy
  // machine delays, so this waits for the list to empty; a text that stays cut is reported.
  static std::string clippedOnceSettled(QWidget* root);
  std::string confPath() const;
  std::string readConf() const;
  // Saved under the build's screenshot folder for a person to look at.
  void screenshot(QWidget* widget, const std::string& name);

  std::string root_;
  std::unique_ptr<lk::test::Xvfb> xvfb_;
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<RecordingCore> core_;
  std::unique_ptr<RecordingEngine> engine_;
  MemoryPasswordStore memoryStore_;
  // No feed at all: even a manual check never leaves the machine.
  UpdaterServices updaterServices_ = [] {
    UpdaterServices s;
    s.feeds = updater::UpdateFeeds{};
    return s;
  }();
  RecordingOpener opener_;
  std::unique_ptr<AppDelegate> delegate_;
  int beeps_ = 0;
  bool quitRequested_ = false;
};

// The label, button or check box of `root` whose text is exactly `text`.
QWidget* findByText(QWidget* root, const QString& text);
// A widget's top edge in its window's coordinates.
int topInWindow(QWidget* w);
// Every visible label, button and check box of `root` whose text does not fit: smaller
// than its size hint (for a wrapped label, than the height its text needs at its width),
// or cut by a parent or the window's edge. One line per widget, naming it and its text.
QStringList clippedTexts(QWidget* root);

}  // namespace quorvel::test

#define QUORVEL_REQUIRE_SESSION() LK_REQUIRE_XVFB(*xvfb_)
