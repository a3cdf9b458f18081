// Start and stop of sharing and the status poll in the application on an Xvfb of its
// own, against the recording core: the configuration sent for each mode, the refusals,
// the busy rule, the status lines of local and internet mode, the device code, the
// copied link as another X client reads it, and termination during a start.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThreadPool>
#include <filesystem>
#include <fstream>

#include "app/private_addresses.hpp"
#include "app/widgets.hpp"
#include "app_fixture.hpp"

namespace quorvel::test {
namespace {

// The configuration of the one recorded start.
QJsonObject startedConfig(RecordingCore& core) {
  for (const auto& call : core.calls())
    if (call.rfind("lk_start ", 0) == 0)
      return QJsonDocument::fromJson(QByteArray::fromStdString(call.substr(9))).object();
  ADD_FAILURE() << "no lk_start";
  return {};
}

// The colour a label's text is drawn in, once its style sheet has been applied.
QString colorOf(QWidget* w) {
  w->ensurePolished();
  return w->palette().color(QPalette::WindowText).name(QColor::HexArgb);
}

class Sharing : public AppTest {
 protected:
  // The fixture's profile (internet access off, remember off) and these lines.
  void startWith(std::vector<std::string> profile) {
    SessionOptions o;
    o.profile.insert(o.profile.end(), profile.begin(), profile.end());
    startSession(o);
  }
  bool startAndWait(AppDelegate& d) {
    d.toggleServer();
    return waitFor([&] { return d.running && !d.busy; });
  }
  // What another X client gets from the clipboard; Qt answers it while we pump.
  std::string clipboardAsXclipSees() {
    QProcess xclip;
    xclip.start("xclip", {"-o", "-selection", "clipboard"});
    if (!xclip.waitForStarted(20000)) return "<xclip did not start>";
    waitFor([&] { return xclip.state() == QProcess::NotRunning; }, 20000);
    return xclip.readAllStandardOutput().toStdString();
  }
};

TEST_F(Sharing, InternetModeForcesItsPortLanAndFrpWhateverTheFieldsSay) {
  startWith({"port=9000", "lan=true"});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  core_->setFrpSupported(true);
  d.tunnelCheck->setChecked(true);
  ASSERT_TRUE(startAndWait(d));
  const QJsonObject config = startedConfig(*core_);
  EXPECT_EQ(config.value("port").toInt(), 8787);
  EXPECT_EQ(config.value("lan"), QJsonValue(false));
  EXPECT_TRUE(config.value("frp").isObject());
  EXPECT_TRUE(config.value("frp").toObject().isEmpty());
  EXPECT_EQ(config.value("password").toString(), d.passwordField->text());
  EXPECT_EQ(config.size(), 5);
  // The port is still validated and saved.
  EXPECT_NE(readConf().find("port=9000"), std::string::npos);
}

TEST_F(Sharing, InternetAccessWithoutATransportIsRefusedAfterTheEngineIsConfigured) {
  startWith({});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  d.tunnelCheck->setChecked(true);
  d.toggleServer();
  pump(50);
  EXPECT_EQ(d.serverStatus->text(), "Startup failed");
  EXPECT_EQ(d.connectionStatus->text(), "This build has no FRP transport; internet access is unavailable");
  EXPECT_EQ(beeps_, 1);
  EXPECT_EQ(core_->count("lk_start"), 0);
  EXPECT_FALSE(d.running || d.busy);
  d.applyLanguage();
  EXPECT_EQ(d.connectionStatus->text(), "当前构建未启用 FRP，无法开启互联网访问");
}

TEST_F(Sharing, PasswordlessDevelopmentMode) {
  SessionOptions o;
  o.profile.push_back("lan=false");
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  setenv("LARKSPIRE_DEV_NO_AUTH", "1", 1);
  setenv("LARKSPIRE_DEV_NO_AUTH_LAN", "1", 1);
  AppDelegate& d = launch();
  unsetenv("LARKSPIRE_DEV_NO_AUTH");
  unsetenv("LARKSPIRE_DEV_NO_AUTH_LAN");
  // The automatic start of the development mode.
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }));
  const QJsonObject config = startedConfig(*core_);
  EXPECT_EQ(config.value("password"), QJsonValue(""));
  EXPECT_EQ(config.value("lan"), QJsonValue(true));
  EXPECT_EQ(memoryStore_.saves + memoryStore_.deletes, 0);
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }));

  core_->setFrpSupported(true);
  d.tunnelCheck->setChecked(true);
  d.toggleServer();
  pump(50);
  EXPECT_EQ(d.connectionStatus->text(), "FRP requires a password; disable passwordless development mode");
  EXPECT_EQ(core_->count("lk_start"), 1);
}

TEST_F(Sharing, TwoClicksWithinFiftyMillisecondsStartOnce) {
  startWith({});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  core_->setStartDelay(150);
  d.startButton->click();
  EXPECT_EQ(d.serverStatus->text(), "Starting…");
  EXPECT_FALSE(d.startButton->isEnabled());
  pump(40);
  d.startButton->click();
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }));
  pump(100);
  EXPECT_EQ(core_->count("lk_start"), 1);
  EXPECT_EQ(core_->count("lk_stop"), 0);
  EXPECT_EQ(d.startButton->text(), "Stop sharing");
  EXPECT_TRUE(d.startButton->isEnabled());
}

TEST_F(Sharing, PasswordsOutsideTheRulesAreRefusedBeforeTheStore) {
  startWith({});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  const std::vector<QString> refused = {"abcde", QString(255, 'a') + QString::fromUtf8("é"),
                                        QString("abc") + QChar(0) + "defg", QString("abcdef") + QChar(0xD83D)};
  int beeps = beeps_;
  for (const QString& p : refused) {
    d.passwordField->setText(p);
    d.toggleServer();
    pump(30);
    EXPECT_EQ(d.serverStatus->text(), "Startup failed");
    EXPECT_EQ(d.connectionStatus->text(),
              "The password needs at least 6 characters, at most 256 bytes, and no null characters");
    EXPECT_EQ(beeps_, ++beeps);
    EXPECT_FALSE(d.running || d.busy);
  }
  EXPECT_EQ(core_->count("lk_start"), 0);
  EXPECT_EQ(memoryStore_.saves + memoryStore_.deletes, 0);

  d.passwordField->setText(QString::fromUtf8("六个汉字密码"));
  ASSERT_TRUE(startAndWait(d));
  EXPECT_EQ(startedConfig(*core_).value("password").toString(), QString::fromUtf8("六个汉字密码"));
}

TEST_F(Sharing, AnEmptyPasswordIsGeneratedAndItsNoticeClearedByTheStart) {
  startWith({});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  d.passwordField->clear();
  d.plainPasswordField->clear();
  ASSERT_TRUE(startAndWait(d));
  EXPECT_EQ(d.passwordField->text().size(), 20);
  EXPECT_EQ(startedConfig(*core_).value("password").toString(), d.passwordField->text());
  EXPECT_FALSE(d.notice);
  EXPECT_FALSE(d.noticeLabel->isVisible());
}

TEST_F(Sharing, LocalLinesWithHttpsAndTheLinkCopiedAsOtherClientsSeeIt) {
  startWith({"lan=false"});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  EXPECT_FALSE(d.copyLinkButton->isEnabled());
  ASSERT_TRUE(startAndWait(d));
  EXPECT_EQ(d.addressLabel->text(),
            "This computer: http://127.0.0.1:8787\nThis computer HTTPS (self-signed): https://127.0.0.1:8443");
  EXPECT_EQ(d.tlsPort, 8443);
  EXPECT_EQ(d.connectionStatus->text(), "Waiting for a browser or fMP4 player");
  EXPECT_FALSE(d.relayStatusLabel->isVisible());
  EXPECT_EQ(d.viewerLink(), "http://127.0.0.1:8787");
  ASSERT_TRUE(d.copyLinkButton->isEnabled());
  d.copyLinkButton->click();
  EXPECT_EQ(d.noticeLabel->text(), "Access link copied");
  EXPECT_EQ(clipboardAsXclipSees(), "http://127.0.0.1:8787");

  // With LAN access the link names the first private address, when there is one.
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }));
  EXPECT_FALSE(d.viewerLink());
  d.lanCheck->setChecked(true);
  ASSERT_TRUE(startAndWait(d));
  const QStringList lan = privateIPv4Addresses();
  const QString expected = "http://" + (lan.isEmpty() ? QString("127.0.0.1") : lan.first()) + ":8787";
  d.copyShareLink();
  EXPECT_EQ(clipboardAsXclipSees(), expected.toStdString());
  const QStringList lines = d.addressLabel->text().split('\n');
  EXPECT_EQ(lines.first(), "This computer: http://127.0.0.1:8787");
  if (lan.isEmpty()) {
    EXPECT_TRUE(lines.contains("LAN: no private IPv4 address detected yet"));
  }
  for (const QString& a : lan) {
    EXPECT_TRUE(lines.contains("LAN: http://" + a + ":8787")) << a.toStdString();
    EXPECT_TRUE(lines.contains("LAN HTTPS: https://" + a + ":8443")) << a.toStdString();
  }
}

TEST_F(Sharing, TheDeviceCodeFileIsReadOnlyOutsideInternetMode) {
  startWith({});
  QUORVEL_REQUIRE_SESSION();
  const std::string dir = std::string(getenv("HOME")) + "/.datachannel";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/device.id") << "123456\n";
  AppDelegate& d = launch();
  d.pollStatus();
  EXPECT_EQ(d.deviceIDValue->text(), "123456");
  EXPECT_EQ(d.deviceIDValue->toolTip(), "123456");
  EXPECT_TRUE(d.copyDeviceID->isEnabled());
  d.copyDeviceIDAction();
  EXPECT_EQ(d.noticeLabel->text(), "Device code copied");

  // In internet mode the file is never read: the code comes from the relay only.
  core_->setFrpSupported(true);
  d.tunnelCheck->setChecked(true);
  d.internetModeChanged();
  d.pollStatus();
  EXPECT_EQ(d.readDeviceCode(), "");
  EXPECT_EQ(d.deviceIDValue->text(), "Available after sharing starts");
  EXPECT_FALSE(d.copyDeviceID->isEnabled());
}

class StoppedOnItsOwn : public Sharing, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoppedOnItsOwn, AStatusWithoutRunningTrueShowsItAndOffersTheStartAgain) {
  startWith({});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  core_->setRunningStatus(GetParam());
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.busy; }));
  EXPECT_FALSE(d.running);
  EXPECT_EQ(d.serverStatus->text(), "Sharing stopped unexpectedly");
  EXPECT_EQ(d.startButton->text(), "Start sharing");
  EXPECT_TRUE(d.startButton->isEnabled());
  EXPECT_TRUE(d.portField->isEnabled());
  EXPECT_FALSE(d.viewerLink());
  // No stop was asked for: the engine keeps its configuration until the next start.
  EXPECT_EQ(core_->count("lk_stop"), 0);
  EXPECT_EQ(engine_->calls().size(), 1u);
}

// A "running" of the wrong type counts as absent.
INSTANTIATE_TEST_SUITE_P(Statuses, StoppedOnItsOwn,
                         ::testing::Values(R"({"running":false})", R"({"running":"true","connected":true})", "{}"));

TEST_F(Sharing, UnparsableStatusesAreIgnoredAndAlwaysReleased) {
  startWith({});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  ASSERT_TRUE(startAndWait(d));
  for (const char* status : {"not json", "[1,2]", "\"running\""}) {
    core_->setRunningStatus(status);
    d.pollStatus();
    EXPECT_TRUE(d.running) << status;
    EXPECT_EQ(d.serverStatus->text(), "Sharing is running") << status;
  }
}

TEST_F(Sharing, PeerToPeerRelayLinesInLocalMode) {
  startWith({"lan=false"});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  ASSERT_TRUE(startAndWait(d));
  struct Case {
    const char* tunnel;
    const char* line;
    QColor color;
  };
  const std::vector<Case> cases = {
      {R"({"authenticated":true,"device_id":"654321","visitor_connected":true})",
       "Relay: authenticated · code 654321 · guest connected", systemGreen()},
      {R"({"authenticated":true})", "Relay: authenticated · code — · guest not connected", systemGreen()},
      {R"({"relay_connected":true})", "Relay: connected, waiting for auth", secondaryLabelColor()},
      {R"({"relay_connected":"yes"})", "Relay: not connected, retrying", secondaryLabelColor()},
      {R"({"last_error":"signaling refused","authenticated":true})", "Relay: signaling refused", systemRed()},
  };
  for (const auto& c : cases) {
    core_->setRunningStatus(std::string(R"({"running":true,"connected":true,"tlsPort":0,"tunnel":)") + c.tunnel +
                            "}");
    d.pollStatus();
    EXPECT_EQ(d.relayStatusLabel->text(), c.line);
    EXPECT_TRUE(d.relayStatusLabel->isVisible());
    EXPECT_EQ(colorOf(d.relayStatusLabel), c.color.name(QColor::HexArgb)) << c.line;
    EXPECT_EQ(d.connectionStatus->text(), "Browser connected; disconnect it before testing the player");
    EXPECT_EQ(d.addressLabel->text(), "This computer: http://127.0.0.1:8787");
  }
  EXPECT_EQ(d.deviceIDValue->text(), "654321");
  core_->setRunningStatus(R"({"running":true,"debugConnected":true,"debugStreamPath":"/debug/stream.mp4?t=x"})");
  d.pollStatus();
  EXPECT_FALSE(d.relayStatusLabel->isVisible());
  EXPECT_EQ(d.connectionStatus->text(), "fMP4 player connecting / playing · read only");
  EXPECT_EQ(d.debugLocal->text(), "http://127.0.0.1:8787/debug/stream.mp4?t=x");
  // The stop empties what the status brought.
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }));
  EXPECT_TRUE(d.debugStreamPath.isEmpty());
  EXPECT_EQ(d.tlsPort, 0);
  EXPECT_EQ(d.debugLocal->text(), "—");
}

TEST_F(Sharing, InternetLinesFollowTheRelayPhaseAndTheShareLinkRule) {
  startWith({});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  core_->setFrpSupported(true);
  d.tunnelCheck->setChecked(true);
  core_->setRunningStatus(R"({"running":true,"connected":false,"tlsPort":0,"frp":{"phase":"Registering"}})");
  ASSERT_TRUE(startAndWait(d));
  EXPECT_EQ(d.relayStatusLabel->text(), "Internet: connecting (Registering)");
  EXPECT_EQ(d.addressLabel->text(), "Internet: waiting for entry verification");
  EXPECT_EQ(d.serverStatus->text(), "Connecting to the internet");
  EXPECT_EQ(d.connectionStatus->text(), "Verifying the connection. Please wait.");
  EXPECT_FALSE(d.viewerLink());
  EXPECT_FALSE(d.copyLinkButton->isEnabled());

  const char* link = "https://relay.example.net/p2p/12345678/";
  core_->setRunningStatus(std::string(R"({"running":true,"connected":true,"frp":{"phase":"Ready","deviceId":"12345678","publicUrl":")") +
                          link + R"("}})");
  d.pollStatus();
  EXPECT_EQ(d.relayStatusLabel->text(), "Internet: entry verified");
  EXPECT_EQ(colorOf(d.relayStatusLabel), systemGreen().name(QColor::HexArgb));
  EXPECT_EQ(d.addressLabel->text(), QString("Internet: ") + link);
  EXPECT_EQ(d.serverStatus->text(), "Sharing is running");
  EXPECT_EQ(d.connectionStatus->text(), "Viewer connected");
  EXPECT_EQ(d.deviceIDValue->text(), "12345678");
  EXPECT_EQ(d.viewerLink(), link);
  EXPECT_TRUE(d.copyLinkButton->isEnabled());

  core_->setRunningStatus(
      R"({"running":true,"frp":{"phase":"Ready","error":"lease expired","deviceId":"12345678","publicUrl":"https://relay.example.net/p2p/12345678/"}})");
  d.pollStatus();
  EXPECT_EQ(d.relayStatusLabel->text(), "Internet: lease expired");
  EXPECT_EQ(colorOf(d.relayStatusLabel), systemRed().name(QColor::HexArgb));
  EXPECT_EQ(d.serverStatus->text(), "Sharing error");
  EXPECT_EQ(d.connectionStatus->text(), "lease expired");
  EXPECT_EQ(d.addressLabel->text(), "Internet: waiting for entry verification");
  EXPECT_FALSE(d.viewerLink());
  EXPECT_EQ(beeps_, 0);
  EXPECT_TRUE(d.running);

  d.applyLanguage();
  d.pollStatus();
  EXPECT_EQ(d.relayStatusLabel->text(), "互联网：lease expired");
  EXPECT_EQ(d.serverStatus->text(), "共享发生错误");
}

// What a status query answers: the application's own outcome, from before the start
// through a success and a stop to a failed start, in the window's words.
TEST_F(Sharing, TheStatusReportFollowsTheOwnStartAndItsFailure) {
  startWith({"port=9123", "lan=false"});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  auto report = [&] { return QJsonDocument::fromJson(d.statusReport()).object(); };
  EXPECT_EQ(report(), (QJsonObject{{"state", "stopped"}, {"server", "Sharing is stopped"}, {"detail", "Waiting to start"}}));

  core_->setStartDelay(300);
  d.toggleServer();
  EXPECT_EQ(report()["state"], "starting");
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }));
  QJsonObject r = report();
  EXPECT_EQ(r["state"], "sharing");
  EXPECT_EQ(r["port"], 9123);
  EXPECT_EQ(r["lan"], false);
  EXPECT_EQ(r["internet"], false);
  EXPECT_EQ(r["link"], "http://127.0.0.1:9123");
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }));
  EXPECT_EQ(report()["state"], "stopped");

  core_->setStartDelay(0);
  core_->setStartError("无法监听端口 9123：Address already in use");
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.busy && d.statusOverride; }));
  r = report();
  EXPECT_EQ(r["state"], "failed");
  EXPECT_EQ(r["failure"], "无法监听端口 9123：Address already in use");
  EXPECT_EQ(r["server"], "Startup failed");
  EXPECT_FALSE(r.contains("port"));
  // A refusal before the core is asked is a failure too, worded in the window's language.
  d.portField->setText("80");
  d.toggleServer();
  EXPECT_EQ(report()["failure"], "The port must be an integer between 1024 and 65535, without commas");
}

TEST_F(Sharing, TerminationDuringAStartWaitsForItThenStopsTheCore) {
  startWith({});
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  core_->setStartDelay(300);
  d.toggleServer();
  // Termination while the start is under way (one not yet begun is called off instead).
  ASSERT_TRUE(waitFor([&] { return core_->startsBegun() == 1; }));
  d.applicationWillTerminate();
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_FALSE(core_->serverRunning());
  const auto calls = core_->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().rfind("lk_start ", 0), 0u);
  EXPECT_EQ(calls.back(), "lk_stop");
}

}  // namespace
}  // namespace quorvel::test
