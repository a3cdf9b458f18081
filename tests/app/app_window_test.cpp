// The application in process on an Xvfb of its own: language at launch, settings from
// the profile, the port rule on commit, the windows' layout and texts in both languages,
// the language switch, the tray menu, the permission lines, the display list, the
// password rules at launch and the start and stop of sharing against the recording core.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>

#include "app/widgets.hpp"
#include "app/windows.hpp"
#include "app_fixture.hpp"
#include "desktop/app_settings.hpp"

extern char** environ;

namespace quorvel::test {
namespace {

using larkspire::app_settings::Language;

// The colour the label's text is drawn in, once styles have been applied.
QString colorOf(QWidget* w) {
  w->ensurePolished();
  return w->palette().color(QPalette::WindowText).name();
}

// Every text shown by the widgets of `root` that are not hidden.
QStringList visibleTexts(QWidget* root) {
  QStringList out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) continue;
    if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
    if (auto* c = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  }
  return out;
}

bool hasChinese(const QString& s) { return s.contains(QRegularExpression("[\\x{3000}-\\x{9fff}\\x{ff00}-\\x{ffef}]")); }

struct LanguageCase {
  const char* name;
  const char* languageEnv;
  const char* stored;  // nullptr: nothing stored
  Language expected;
};

class LanguageAtLaunch : public AppTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageAtLaunch, FollowsTheStoredValueElseThePreferredLanguages) {
  SessionOptions o;
  o.language = GetParam().languageEnv;
  if (GetParam().stored) o.profile.push_back(std::string("language=") + GetParam().stored);
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  EXPECT_EQ(larkspire::app_settings::language(), GetParam().expected);
  const bool en = GetParam().expected == Language::en;
  EXPECT_EQ(d.startButton->text(), en ? "Start sharing" : "开始共享");
  EXPECT_EQ(d.languageButton->text(), en ? "中" : "EN");
  EXPECT_EQ(d.window->windowTitle(), en ? "Quorvel dev build" : "Quorvel 开发版");
}

INSTANTIATE_TEST_SUITE_P(Cases, LanguageAtLaunch,
                         ::testing::Values(LanguageCase{"ChineseFirst", "zh_CN:en", nullptr, Language::zh},
                                           LanguageCase{"EnglishFirst", "en_GB:zh_CN", nullptr, Language::en},
                                           LanguageCase{"StoredEnglishWins", "zh_CN:zh", "en", Language::en},
                                           LanguageCase{"StoredOtherIsChinese", "en_US", "fr", Language::zh}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, StoredValuesOutsideTheTablesSelectTheDefaults) {
  SessionOptions o;
  o.profile.insert(o.profile.end(), {"fps=20", "maxWidth=3000", "format=hevc", "quality=0.8", "port=9123"});
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  EXPECT_EQ(d.fpsPopup->currentText(), "30 FPS (recommended)");
  EXPECT_EQ(d.widthPopup->currentText(), "1920 px (recommended)");
  EXPECT_EQ(d.formatPopup->currentText(), "Auto · prefer HEVC");
  EXPECT_DOUBLE_EQ(d.quality(), 0.8);
  EXPECT_EQ(d.portField->text(), "9123");
  EXPECT_EQ(d.mediaSummary->text(), "Prefer HEVC · 1920 px (recommended) · 30 FPS");
  EXPECT_FALSE(d.tunnelCheck->isChecked());
  EXPECT_TRUE(d.lanCheck->isChecked());  // registered default
}

// Internet access is on by default only where a control service can be reached; a stored
// choice stays whatever the address. Nothing starts here: the default alone is under test.
struct InternetDefaultCase {
  const char* name;
  const char* address;  // QUORVEL_FRP_CONTROL_URL; none: the build's placeholder
  const char* stored;   // the stored "tunnelEnabled" line, or none
  bool on;
};

class InternetDefault : public AppTest, public ::testing::WithParamInterface<InternetDefaultCase> {};

TEST_P(InternetDefault, FollowsTheControlServiceUnlessAChoiceIsStored) {
  SessionOptions o;
  o.profile = {"rememberPassword=false"};
  if (GetParam().stored) o.profile.push_back(GetParam().stored);
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  if (GetParam().address) setenv("QUORVEL_FRP_CONTROL_URL", GetParam().address, 1);
  AppDelegate& d = launch();
  unsetenv("QUORVEL_FRP_CONTROL_URL");
  EXPECT_EQ(d.tunnelCheck->isChecked(), GetParam().on);
  const QString note = "Internet access needs the address of a control service (QUORVEL_FRP_CONTROL_URL).";
  EXPECT_EQ(findByText(d.settingsWindow, note) != nullptr, GetParam().address == nullptr);
  EXPECT_EQ(d.serverStatus->text(), "Sharing is stopped");
  EXPECT_EQ(core_->count("lk_start"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InternetDefault,
    ::testing::Values(InternetDefaultCase{"NoControlServiceStartsLocal", nullptr, nullptr, false},
                      InternetDefaultCase{"AConfiguredOneStartsOnline", "https://127.0.0.1:9/p2p/frp/v1/", nullptr, true},
                      InternetDefaultCase{"AStoredOnIsKept", nullptr, "tunnelEnabled=true", true},
                      InternetDefaultCase{"AStoredOffIsKept", "https://127.0.0.1:9/p2p/frp/v1/", "tunnelEnabled=false",
                                          false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, PortIsCheckedWhenTheSettingsPanelCloses) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  for (const char* bad : {"8,080", "80", "70000", ""}) {
    d.toggleAdvanced();
    ASSERT_TRUE(waitFor([&] { return d.settingsWindow->isVisible(); }));
    const std::string before = readConf();
    const int beeps = beeps_;
    d.portField->setText(bad);
    d.closeSettings();
    pump(50);
    EXPECT_TRUE(d.settingsWindow->isVisible()) << bad;
    EXPECT_EQ(d.serverStatus->text(), "Startup failed") << bad;
    EXPECT_EQ(d.connectionStatus->text(), "The port must be an integer between 1024 and 65535, without commas");
    EXPECT_EQ(beeps_, beeps + 1) << bad;
    EXPECT_EQ(readConf(), before) << bad;
    // The title bar's close button asks the same.
    d.settingsWindow->close();
    pump(50);
    EXPECT_TRUE(d.settingsWindow->isVisible()) << bad;
  }
  for (const char* good : {" 8080\n", "+8080"}) {
    d.portField->setText(good);
    d.closeSettings();
    pump(50);
    EXPECT_FALSE(d.settingsWindow->isVisible()) << good;
    EXPECT_NE(readConf().find("port=8080"), std::string::npos) << readConf();
    d.toggleAdvanced();
  }
}

class WindowsInLanguage : public AppTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowsInLanguage, CardsAndSectionsInOrderAtTheirSizes) {
  const bool en = std::string(GetParam()) == "en";
  SessionOptions o;
  o.language = en ? "en_GB" : "zh_CN";
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return d.window->isVisible(); }));
  QWidget* main = d.window->centralWidget();
  // 480 x 500, taller only by what its texts need.
  EXPECT_EQ(main->width(), 480);
  EXPECT_GE(main->height(), 500);
  EXPECT_LE(main->height(), 560);
  EXPECT_FALSE(d.window->minimumSize() != d.window->maximumSize()) << "the main window is not resizable";
  // Header, access card, status card, actions, update buttons, warning: top to bottom,
  // all inside the window.
  std::vector<QWidget*> order = {d.languageButton, d.deviceIDValue,      d.passwordField,   d.serverStatus,
                                 d.mediaSummary,   d.startButton,        d.openButton,      d.checkUpdateButton,
                                 d.modeWarning.data()};
  for (std::size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(topInWindow(order[i - 1]), topInWindow(order[i])) << i;
  EXPECT_LE(d.modeWarning->mapTo(main, QPoint(0, d.modeWarning->height())).y(), 500);
  EXPECT_FALSE(d.debugContainer->isVisible());
  for (QWidget* w : std::initializer_list<QWidget*>{d.deviceIDValue, d.passwordField, d.showPasswordCheck, d.copyLinkButton})
    EXPECT_GT(w->height(), 0);
  // The access card's rows do not overlap.
  EXPECT_LE(d.passwordField->mapTo(main, QPoint(0, d.passwordField->height())).y(),
            topInWindow(d.showPasswordCheck) - d.window->menuBar()->height());
  screenshot(d.window, std::string("main-") + GetParam());

  d.toggleAdvanced();
  ASSERT_TRUE(waitFor([&] { return d.settingsWindow->isVisible(); }));
  pump(200);
  const QStringList sections = en ? QStringList{"Access", "Connection", "Video"} : QStringList{"访问选项", "连接设置", "画面设置"};
  std::vector<int> tops;
  for (const QString& s : sections) {
    QWidget* w = findByText(d.settingsWindow, s);
    ASSERT_NE(w, nullptr) << s.toStdString() << " among: " << visibleTexts(d.settingsWindow).join(" / ").toStdString();
    tops.push_back(topInWindow(w));
  }
  tops.push_back(topInWindow(d.autoUpdateCheck));
  tops.push_back(topInWindow(d.screenPermission));
  for (std::size_t i = 1; i < tops.size(); ++i) EXPECT_LT(tops[i - 1], tops[i]) << i;
  EXPECT_EQ(d.settingsWindow->windowTitle(), en ? "Quorvel · Settings" : "Quorvel · 设置");
  for (QWidget* c : {static_cast<QWidget*>(d.portField), static_cast<QWidget*>(d.fpsPopup),
                     static_cast<QWidget*>(d.qualitySlider)})
    EXPECT_EQ(c->width(), 270);
  screenshot(d.settingsWindow, std::string("settings-") + GetParam());

  // The X server's view of the panel.
  const std::string info = output("xwininfo -id " + std::to_string(d.settingsWindow->winId()));
  EXPECT_NE(info.find("Width: 560"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 650"), std::string::npos) << info;
  EXPECT_EQ(d.settingsWindow->minimumSize(), QSize(560, 440));
}

// The window's fullest states at its default size: stopped; sharing with the address lines
// (local, LAN, HTTPS), a relay line and a notice; a refusal with the longest failure text.
// Then the settings panel. Every text fits its widget, and each state leaves a screenshot.
TEST_P(WindowsInLanguage, NoTextIsClippedInAnyState) {
  const std::string lang = GetParam();
  SessionOptions o;
  o.language = lang == "en" ? "en_GB" : "zh_CN";
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return d.window->isVisible(); }));
  pump(100);
  EXPECT_EQ(clippedOnceSettled(d.window), "") << "stopped";
  screenshot(d.window, "state-stopped-" + lang);

  d.tlsPort = 8443;
  d.lanCheck->setChecked(true);
  d.refreshAddresses(8787);
  d.serverStatus->setText(say(texts::sharingRunning));
  d.connectionStatus->setText(say(texts::browserConnected));
  d.relayStatusLabel->setText(say(texts::relayRetrying));
  d.relayStatusLabel->show();
  d.setNotice(texts::noticePasswordCopied);
  pump(100);
  EXPECT_GE(d.addressLabel->text().count('\n'), 2) << d.addressLabel->text().toStdString();
  EXPECT_EQ(clippedOnceSettled(d.window), "") << "sharing";
  screenshot(d.window, "state-sharing-" + lang);

  d.relayStatusLabel->hide();
  d.serverStatus->setText(say(texts::startupFailed));
  d.connectionStatus->setText(say(texts::unreadPassword));
  d.addressLabel->setText(QString::fromUtf8("\u2014"));
  pump(100);
  EXPECT_EQ(clippedOnceSettled(d.window), "") << "refused";
  screenshot(d.window, "state-refused-" + lang);

  d.toggleAdvanced();
  ASSERT_TRUE(waitFor([&] { return d.settingsWindow->isVisible(); }));
  pump(200);
  EXPECT_EQ(clippedOnceSettled(d.settingsWindow), "") << "settings";
  screenshot(d.settingsWindow, "state-settings-" + lang);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowsInLanguage, ::testing::Values("zh", "en"));

TEST_F(AppTest, LanguageButtonSwitchesEveryTextAndIsRemembered) {
  SessionOptions o;
  o.language = "zh_CN";
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  d.toggleAdvanced();
  ASSERT_TRUE(waitFor([&] { return d.window->isVisible() && d.settingsWindow->isVisible(); }));
  d.window->raise();
  pump(200);
  EXPECT_TRUE(hasChinese(visibleTexts(d.window).join("\n")));
  // A real click, through the X server.
  const QPoint at = d.languageButton->mapToGlobal(d.languageButton->rect().center());
  output("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
  ASSERT_TRUE(waitFor([&] { return larkspire::app_settings::language() == Language::en; }));
  pump(100);
  for (QWidget* root : {static_cast<QWidget*>(d.window), static_cast<QWidget*>(d.settingsWindow)})
    for (const QString& t : visibleTexts(root)) {
      if (t != "中") {  // "中" is the button back to Chinese
        EXPECT_FALSE(hasChinese(t)) << t.toStdString();
      }
    }
  for (QAction* a : d.window->menuBar()->actions()) EXPECT_FALSE(hasChinese(a->text())) << a->text().toStdString();
  EXPECT_EQ(d.languageButton->text(), "中");
  EXPECT_EQ(d.languageButton->toolTip(), "Switch to Chinese");
  EXPECT_EQ(d.serverStatus->text(), "Sharing is stopped");
  EXPECT_EQ(d.screenPermission->text(), "Screen capture: available");
  EXPECT_EQ(d.settingsWindow->windowTitle(), "Quorvel · Settings");
  EXPECT_NE(readConf().find("language=en"), std::string::npos) << readConf();
  d.applyLanguage();
  EXPECT_EQ(d.startButton->text(), "开始共享");
  EXPECT_NE(readConf().find("language=zh"), std::string::npos);
}

TEST_F(AppTest, TrayMenuListsItsItemsAndIsRetitledAfterASwitch) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  pid_t tray = -1;
  char* argv[] = {const_cast<char*>("trayer"), nullptr};
  ASSERT_EQ(posix_spawnp(&tray, "trayer", nullptr, nullptr, argv, environ), 0);
  const bool available = waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000);
  AppDelegate& d = launch();
  auto items = [&] {
    QStringList out;
    for (QAction* a : d.statusItem->contextMenu()->actions())
      out << (a->isSeparator() ? QString("---") : a->text() + (a->isEnabled() ? "" : " (disabled)"));
    return out;
  };
  EXPECT_TRUE(available);
  EXPECT_TRUE(d.statusItem->isVisible());
  EXPECT_EQ(items(), (QStringList{"Show Quorvel", "Start sharing", "Copy link (disabled)", "Settings…", "---", "Quit"}));
  d.applyLanguage();
  pump(50);
  EXPECT_EQ(items(), (QStringList{"显示 Quorvel", "开始共享", "复制访问链接 (disabled)", "设置…", "---", "退出"}));
  // The item itself shows the window again.
  d.window->hide();
  emit d.statusItem->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(d.window->isVisible());
  delegate_.reset();
  kill(tray, SIGTERM);
  waitpid(tray, nullptr, 0);
}

TEST_F(AppTest, PermissionLinesOnAPlainXvfbAreGranted) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  EXPECT_EQ(d.screenPermission->text(), "Screen capture: available");
  EXPECT_EQ(d.inputPermission->text(), "Input control (XTEST): available");
  EXPECT_EQ(colorOf(d.screenPermission), systemGreen().name());
  EXPECT_EQ(colorOf(d.inputPermission), systemGreen().name());
}

TEST_F(AppTest, WithoutXtestAccessibilityIsNotGrantedAndRecheckedAfterARequest) {
  SessionOptions o;
  o.xvfbExtra = {"-extension", "XTEST"};
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  EXPECT_EQ(d.inputPermission->text(), "Input control (XTEST): not available");
  EXPECT_EQ(colorOf(d.inputPermission), systemOrange().name());
  EXPECT_EQ(d.screenPermission->text(), "Screen capture: available");
  d.timer->stop();  // only the request's own re-check may touch the line
  d.inputPermission->setText("stale");
  QElapsedTimer sinceRequest;
  sinceRequest.start();
  d.requestInputPermission();
  EXPECT_EQ(d.inputPermission->text(), "stale");
  EXPECT_TRUE(waitFor([&] { return d.inputPermission->text() == "Input control (XTEST): not available"; }, 20000));
  // The re-check comes a moment later, not at once. Measured from the request to the line
  // seen changed, so a busy machine can only lengthen it (a fixed pump(300) before looking
  // ran past the re-check when the test was descheduled).
  EXPECT_GE(sinceRequest.elapsed(), 300);
}

TEST_F(AppTest, DisplayListFromTheEngineAndNoneFound) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  auto probe = std::make_shared<larkspire::desktop::fake::FakeDisplayProbe>();
  probe->edit([](auto& s) {
    s.displays = {{11, "HDMI-1", {0, 0, 1920, 1080}, 1920, true}, {12, "DP-1", {1920, 0, 2560, 1440}, 2560, false}};
  });
  AppDelegate& d = launch(probe);
  ASSERT_EQ(d.displayPopup->count(), 2);
  EXPECT_EQ(d.displayPopup->itemText(0), "1. HDMI-1 · 1920×1080");
  EXPECT_EQ(d.displayPopup->itemText(1), "2. DP-1 · 2560×1440");
  EXPECT_TRUE(d.displayPopup->isEnabled());
  d.displayPopup->setCurrentIndex(1);
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return d.running; }));
  EXPECT_EQ(engine_->calls().at(0).rfind("engine.startSharing display=12 ", 0), 0u) << engine_->calls().at(0);
}

TEST_F(AppTest, NoDisplayFoundDisablesThePopupAndRefusesTheStart) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  auto probe = std::make_shared<larkspire::desktop::fake::FakeDisplayProbe>();
  probe->edit([](auto& s) { s.displays.clear(); });
  AppDelegate& d = launch(probe);
  ASSERT_EQ(d.displayPopup->count(), 1);
  EXPECT_EQ(d.displayPopup->itemText(0), "No display found");
  EXPECT_FALSE(d.displayPopup->isEnabled());
  d.toggleServer();
  pump(50);
  EXPECT_EQ(d.serverStatus->text(), "Startup failed");
  EXPECT_EQ(d.connectionStatus->text(), "No display available");
  EXPECT_EQ(beeps_, 1);
  EXPECT_EQ(core_->count("lk_start"), 0);
  // Refusals are worded when shown: a switch re-words them.
  d.applyLanguage();
  EXPECT_EQ(d.serverStatus->text(), "启动失败");
  EXPECT_EQ(d.connectionStatus->text(), "没有可用显示器");
}

TEST_F(AppTest, RememberOffGeneratesWithoutReadingTheStore) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  memoryStore_.stored = "kept-in-the-store";
  AppDelegate& d = launch();
  EXPECT_EQ(memoryStore_.reads, 0);
  EXPECT_TRUE(d.passwordLoaded);
  EXPECT_FALSE(d.rememberPasswordCheck->isChecked());
  const QString p = d.passwordField->text();
  EXPECT_EQ(p.size(), 20);
  EXPECT_EQ(d.plainPasswordField->text(), p);
  // Starting with remember off deletes the stored item.
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return d.running; }));
  EXPECT_EQ(memoryStore_.deletes, 1);
  EXPECT_FALSE(memoryStore_.stored);
}

TEST_F(AppTest, AStoredPasswordIsShownWithRememberOn) {
  SessionOptions o;
  o.profile = {"tunnelEnabled=false"};
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  memoryStore_.stored = "kept-in-the-store";
  AppDelegate& d = launch();
  EXPECT_EQ(memoryStore_.reads, 1);
  EXPECT_TRUE(d.rememberPasswordCheck->isChecked());
  EXPECT_EQ(d.passwordField->text(), "kept-in-the-store");
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return d.running; }));
  EXPECT_EQ(memoryStore_.saves, 1);
  EXPECT_NE(readConf().find("rememberPassword=true"), std::string::npos);
}

TEST_F(AppTest, AnUnreadableStoreBlocksTheAutomaticStartAndEveryStart) {
  SessionOptions o;
  o.profile = {"tunnelEnabled=false", "autoStart=true"};
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  memoryStore_.failReads = true;
  AppDelegate& d = launch();
  EXPECT_FALSE(d.passwordLoaded);
  EXPECT_EQ(d.serverStatus->text(), "Startup failed");
  EXPECT_EQ(d.connectionStatus->text(), "Could not read the keyring password. Unlock the keyring and reopen the app.");
  EXPECT_EQ(beeps_, 1);
  EXPECT_TRUE(d.passwordField->text().isEmpty());
  pump(800);
  EXPECT_EQ(core_->count("lk_start"), 0);
  d.toggleServer();
  pump(50);
  EXPECT_EQ(d.connectionStatus->text(),
            "Could not read the existing password. Unlock the keyring and reopen the app to avoid overwriting it.");
  EXPECT_EQ(memoryStore_.saves + memoryStore_.deletes, 0);
  EXPECT_EQ(core_->count("lk_start"), 0);
}

TEST_F(AppTest, AutomaticStartFollowsTheCheckBox) {
  SessionOptions o;
  o.profile = {"tunnelEnabled=false", "rememberPassword=false", "autoStart=true", "port=9000", "fps=15"};
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  EXPECT_EQ(core_->count("lk_start"), 0);
  ASSERT_TRUE(waitFor([&] { return d.running; }, 20000));
  const std::string call = core_->calls().at(0);
  const QJsonObject config = QJsonDocument::fromJson(QByteArray::fromStdString(call.substr(9))).object();
  EXPECT_EQ(config.value("port").toInt(), 9000);
  EXPECT_EQ(config.value("lan").toBool(), true);
  EXPECT_EQ(config.value("fps").toInt(), 15);
  EXPECT_EQ(config.value("password").toString(), d.passwordField->text());
  EXPECT_FALSE(config.contains("frp"));
  EXPECT_EQ(d.startButton->text(), "Stop sharing");
  EXPECT_FALSE(d.portField->isEnabled());
}

TEST_F(AppTest, StartAndStopRoundTripAndAFailedStart) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  d.toggleServer();
  d.toggleServer();  // busy: ignored
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }));
  EXPECT_EQ(core_->count("lk_start"), 1);
  EXPECT_EQ(d.serverStatus->text(), "Sharing is running");
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }));
  EXPECT_EQ(core_->count("lk_stop"), 1);
  EXPECT_EQ(d.serverStatus->text(), "Sharing is stopped");
  EXPECT_EQ(d.connectionStatus->text(), "Waiting to start");
  EXPECT_TRUE(d.portField->isEnabled());
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"engine.startSharing display=" +
                                                            std::to_string(d.displays.at(0).id) +
                                                            " width=1920 quality=62 fps=30",
                                                        "engine.stopSharing"}));

  core_->setStartError("<b>端口已被占用</b>");
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.busy && d.serverStatus->text() == "Startup failed"; }));
  EXPECT_EQ(d.connectionStatus->text(), "<b>端口已被占用</b>");
  EXPECT_EQ(d.connectionStatus->textFormat(), Qt::PlainText);
  EXPECT_FALSE(d.running);
  EXPECT_EQ(engine_->calls().back(), "engine.stopSharing");
  EXPECT_EQ(beeps_, 1);
}

// The closed window hides where a tray brings it back, and is minimised where none does;
// either way the reopen shows it again (both desktops with a window manager: app_process_test).
TEST_F(AppTest, ClosingTheMainWindowKeepsItInReachAndTerminationStopsInOrder) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  ASSERT_TRUE(waitFor([&] { return d.window->isVisible(); }));
  const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  d.window->close();
  pump(50);
  if (tray) {
    EXPECT_FALSE(d.window->isVisible()) << "with a tray";
  } else {
    EXPECT_TRUE(d.window->isVisible()) << "without a tray";
    EXPECT_TRUE(d.window->isMinimized()) << "without a tray";
  }
  EXPECT_TRUE(d.applicationShouldHandleReopen());
  EXPECT_TRUE(d.window->isVisible());
  EXPECT_FALSE(d.window->isMinimized());
  d.applicationWillTerminate();
  EXPECT_FALSE(d.timer->isActive());
  EXPECT_EQ(engine_->calls(), std::vector<std::string>{"engine.stopSharing"});
  EXPECT_EQ(core_->calls().back(), "lk_stop");
}

}  // namespace
}  // namespace quorvel::test
