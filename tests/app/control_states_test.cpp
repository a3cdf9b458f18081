// What the window shows in each sharing state, walked through on one application against
// the recording core: the status lines, the start button and the settings controls; the
// internet-mode layout of the settings panel; the passwordless development mode.
#include <optional>

#include "app_fixture.hpp"

namespace quorvel::test {
namespace {

class ControlStates : public AppTest {
 protected:
  static bool settled(AppDelegate& d, bool running) {
    return waitFor([&] { return d.running == running && !d.busy; });
  }
  // Starts and waits for the completion; a status poll follows it.
  static bool start(AppDelegate& d) {
    d.toggleServer();
    return settled(d, true);
  }
  static bool stop(AppDelegate& d) {
    d.toggleServer();
    return settled(d, false);
  }
};

TEST_F(ControlStates, EverySharingStateAsTheWindowShowsIt) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();

  struct Row {
    const char* state;
    // Brings the application into the state; false when it never got there. The
    // connection line is read between the two.
    std::function<bool()> prepare, enter;
    QString server;
    std::optional<QString> connection;  // none: as it was before the step
    QString startTitle;
    bool startEnabled;
    bool settingsEnabled;
  };
  const QString internetStatus = R"({"running":true,"connected":false,"tlsPort":0,"frp":{"phase":"Registering"}})";
  const Row rows[] = {
      {"stopped, no override", {}, [] { return true; }, "Sharing is stopped", "Waiting to start", "Start sharing", true,
       true},
      {"refusal", {},
       [&] {
         d.portField->setText("80");
         d.toggleServer();
         return !d.busy;
       },
       "Startup failed", "The port must be an integer between 1024 and 65535, without commas", "Start sharing", true,
       true},
      // The start's completion waits in the event queue, which nothing runs until the next step.
      {"starting", {},
       [&] {
         d.portField->setText("8787");
         d.toggleServer();
         return d.busy;
       },
       "Starting…", std::nullopt, "Start sharing", false, false},
      {"sharing, local mode", {}, [&] { return settled(d, true); }, "Sharing is running",
       "Waiting for a browser or fMP4 player", "Stop sharing", true, false},
      {"stopping", {},
       [&] {
         d.toggleServer();
         return d.busy;
       },
       "Stopping…", std::nullopt, "Stop sharing", false, false},
      {"server gone", [&] { return settled(d, false) && start(d); },
       [&] {
         core_->setRunningStatus(R"({"connected":false,"running":false})");
         d.pollStatus();
         return !d.running;
       },
       "Sharing stopped unexpectedly", std::nullopt, "Start sharing", true, true},
      {"failed start", {},
       [&] {
         core_->setRunningStatus("");
         core_->setStartError("the port is in use");
         d.toggleServer();
         return settled(d, false);
       },
       "Startup failed", "the port is in use", "Start sharing", true, true},
      {"sharing, internet mode, before the link", {},
       [&] {
         core_->setStartError("");
         core_->setFrpSupported(true);
         d.tunnelCheck->setChecked(true);
         core_->setRunningStatus(internetStatus.toStdString());
         return start(d);
       },
       "Connecting to the internet", "Verifying the connection. Please wait.", "Stop sharing", true, false},
      {"sharing, internet mode, link ready", {},
       [&] {
         core_->setRunningStatus(
             R"({"running":true,"connected":true,"frp":{"phase":"Ready","deviceId":"12345678","publicUrl":"https://relay.example.net/p2p/12345678/"}})");
         d.pollStatus();
         return d.viewerLink().has_value();
       },
       "Sharing is running", "Viewer connected", "Stop sharing", true, false},
      {"relay error", {},
       [&] {
         core_->setRunningStatus(R"({"running":true,"frp":{"phase":"Ready","error":"<b>lease</b> expired"}})");
         d.pollStatus();
         return true;
       },
       "Sharing error", "<b>lease</b> expired", "Stop sharing", true, false},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    if (row.prepare) {
      ASSERT_TRUE(row.prepare());
    }
    const QString connectionBefore = d.connectionStatus->text();
    ASSERT_TRUE(row.enter());
    EXPECT_EQ(d.serverStatus->text(), row.server);
    EXPECT_EQ(d.connectionStatus->text(), row.connection.value_or(connectionBefore));
    EXPECT_EQ(d.startButton->text(), row.startTitle);
    EXPECT_EQ(d.startButton->isEnabled(), row.startEnabled);
    if (d.trayShare) {
      EXPECT_EQ(d.trayShare->text(), row.startTitle);
      EXPECT_EQ(d.trayShare->isEnabled(), !d.busy);
    }
    for (QWidget* control : d.configControls) {
      SCOPED_TRACE(control->metaObject()->className());
      EXPECT_EQ(control->isEnabled(), row.settingsEnabled);
    }
  }
  // A core's error text is shown as text, never read as markup.
  EXPECT_EQ(d.connectionStatus->textFormat(), Qt::PlainText);
}

TEST_F(ControlStates, InternetModeHidesThePortRowAndTheLanBox) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  core_->setFrpSupported(true);
  ASSERT_TRUE(d.portSettingsRow && d.modeWarning);
  const QString lanWarning =
      "For trusted LAN / VPN use only · never expose it to the internet · HTTPS uses a self-signed certificate; "
      "accept the browser warning once";
  EXPECT_FALSE(d.portSettingsRow->isHidden());
  EXPECT_FALSE(d.lanCheck->isHidden());
  EXPECT_EQ(d.modeWarning->text(), lanWarning);

  d.tunnelCheck->click();  // the check box's own action, as a person clicks it
  EXPECT_TRUE(d.portSettingsRow->isHidden());
  EXPECT_TRUE(d.lanCheck->isHidden());
  EXPECT_FALSE(d.portField->isEnabled());
  EXPECT_FALSE(d.lanCheck->isEnabled());
  EXPECT_TRUE(d.internetPopup->isEnabled());
  EXPECT_EQ(d.modeWarning->text(),
            "Internet access uses the embedded FRP transport; the entry expires when sharing stops.");

  d.tunnelCheck->click();
  EXPECT_FALSE(d.portSettingsRow->isHidden());
  EXPECT_FALSE(d.lanCheck->isHidden());
  EXPECT_TRUE(d.portField->isEnabled());
  EXPECT_TRUE(d.lanCheck->isEnabled());
  EXPECT_FALSE(d.internetPopup->isEnabled());
  EXPECT_EQ(d.modeWarning->text(), lanWarning);
}

TEST_F(ControlStates, LanDevelopmentModeHasNoPasswordToShowOrCopy) {
  startSession();
  QUORVEL_REQUIRE_SESSION();
  setenv("LARKSPIRE_DEV_NO_AUTH", "1", 1);
  setenv("LARKSPIRE_DEV_NO_AUTH_LAN", "1", 1);
  AppDelegate& d = launch();
  unsetenv("LARKSPIRE_DEV_NO_AUTH");
  unsetenv("LARKSPIRE_DEV_NO_AUTH_LAN");
  // The development mode starts by itself; the lines are checked once it has stopped again.
  ASSERT_TRUE(settled(d, true));
  ASSERT_TRUE(stop(d));
  EXPECT_EQ(d.passwordField->placeholderText(), "LAN dev mode: no password");
  EXPECT_EQ(d.plainPasswordField->placeholderText(), "LAN dev mode: no password");
  EXPECT_EQ(d.connectionStatus->text(), "LAN dev mode: no access password");
  EXPECT_FALSE(d.showPasswordCheck->isEnabled());
  EXPECT_FALSE(d.copyPasswordButton->isEnabled());
  // Even with a text in the field, there is no password to copy.
  d.passwordField->setText("something typed");
  d.refreshControls();
  EXPECT_FALSE(d.copyPasswordButton->isEnabled());
}

}  // namespace
}  // namespace quorvel::test
