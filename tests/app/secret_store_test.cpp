// The password store against a real gnome-keyring on a session bus of the test's own
// (see keyring_session.sh): one item, updated in place; a locked keyring is a read
// failure that blocks every start; no Secret Service at all means nothing is stored, and
// remembering says that no Secret Service answers.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/secret_service_store.hpp"
#include "app_fixture.hpp"

namespace quorvel::test {
namespace {

const std::string kSearch =
    "secret-tool search --all service com.larkspire.vinto.access account browser-password 2>/dev/null";

int itemsFound() {
  const std::string out = AppTest::output(kSearch);
  int n = 0;
  for (std::size_t at = out.find("\n["); at != std::string::npos; at = out.find("\n[", at + 1)) ++n;
  if (out.rfind("[", 0) == 0) ++n;
  return n;
}

// The Secret Service's own Lock: gnome-keyring locks without asking anyone.
int lockKeyring() {
  return std::system(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
      "org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null");
}

bool haveKeyring() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

#define REQUIRE_KEYRING()                                                  \
  do {                                                                     \
    if (!haveKeyring()) GTEST_SKIP() << "not run inside keyring_session.sh"; \
  } while (0)

TEST(SecretServiceStore, SavesReadsUpdatesInPlaceAndDeletes) {
  REQUIRE_KEYRING();
  SecretServiceStore store;
  PasswordRead r = store.readAccessPassword();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.password);
  EXPECT_TRUE(store.deleteAccessPassword());  // nothing there counts as deleted

  ASSERT_TRUE(store.saveAccessPassword("first-password"));
  r = store.readAccessPassword();
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(r.password, "first-password");
  ASSERT_TRUE(store.saveAccessPassword("第二个密码-second"));
  EXPECT_EQ(itemsFound(), 1) << AppTest::output(kSearch);
  EXPECT_EQ(store.readAccessPassword().password, "第二个密码-second");
  EXPECT_NE(AppTest::output(kSearch).find("secret = 第二个密码-second"), std::string::npos);

  EXPECT_TRUE(store.deleteAccessPassword());
  EXPECT_EQ(itemsFound(), 0);
  r = store.readAccessPassword();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.password);
}

// An item another tool stored for the service and account (so under another schema
// name) is the password: read, updated in place and deleted like our own.
TEST(SecretServiceStore, FindsAnItemStoredBySecretTool) {
  REQUIRE_KEYRING();
  ASSERT_EQ(std::system("printf %s stored-elsewhere | secret-tool store --label=other service "
                        "com.larkspire.vinto.access account browser-password"),
            0);
  SecretServiceStore store;
  PasswordRead r = store.readAccessPassword();
  ASSERT_FALSE(r.failed);
  EXPECT_EQ(r.password, "stored-elsewhere");
  ASSERT_TRUE(store.saveAccessPassword("replaced"));
  EXPECT_EQ(itemsFound(), 1) << AppTest::output(kSearch);
  EXPECT_EQ(store.readAccessPassword().password, "replaced");
  EXPECT_TRUE(store.deleteAccessPassword());
  EXPECT_EQ(itemsFound(), 0);
}

TEST(SecretServiceStore, ALockedKeyringIsAFailureNeverNoPassword) {
  REQUIRE_KEYRING();
  SecretServiceStore store;
  ASSERT_TRUE(store.saveAccessPassword("locked-away"));
  ASSERT_EQ(lockKeyring(), 0);
  EXPECT_TRUE(store.readAccessPassword().failed);
  EXPECT_FALSE(store.saveAccessPassword("would-overwrite"));
  EXPECT_FALSE(store.deleteAccessPassword());
}

class LockedKeyringApp : public AppTest {};

TEST_F(LockedKeyringApp, LaunchShowsTheReadFailureAndStartsNothing) {
  REQUIRE_KEYRING();
  SessionOptions o;
  o.keepSessionBus = true;
  o.profile = {"tunnelEnabled=false", "autoStart=true"};
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  SecretServiceStore store;
  ASSERT_TRUE(store.saveAccessPassword("locked-away"));
  ASSERT_EQ(lockKeyring(), 0);
  AppDelegate& d = launch(nullptr, &store);
  EXPECT_FALSE(d.passwordLoaded);
  EXPECT_EQ(d.serverStatus->text(), "Startup failed");
  EXPECT_EQ(d.connectionStatus->text(), "Could not read the keyring password. Unlock the keyring and reopen the app.");
  EXPECT_EQ(beeps_, 1);
  pump(800);
  EXPECT_EQ(core_->count("lk_start"), 0);
  d.toggleServer();
  pump(50);
  EXPECT_EQ(core_->count("lk_start"), 0);
  EXPECT_EQ(itemsFound(), 1);
}

// Where no Secret Service answers at all: no session bus, or a bus on which nothing owns
// the service's name or can be started for it (a desktop without a keyring).
class WithoutASecretService : public AppTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SessionOptions o;
    o.profile = {"tunnelEnabled=false", "rememberPassword=true"};
    startSession(o);  // drops the session bus's address
    if (GetParam()) startBareBus();
  }
  void TearDown() override {
    AppTest::TearDown();
    if (busPid_ > 0) kill(busPid_, SIGTERM);
  }
  // A session bus with the standard session policy and no service files: nothing can be
  // activated on it.
  void startBareBus() {
    const std::string config = root_ + "/bare-bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << root_
                          << "/tmp</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                             "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                             "own=\"*\"/></policy></busconfig>\n";
    std::istringstream started(
        output("dbus-daemon --config-file=" + config + " --fork --print-address=1 --print-pid=1 2>/dev/null"));
    std::string address;
    started >> address >> busPid_;
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_NE(output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.ListNames"),
              "");
  }
  pid_t busPid_ = -1;
};

TEST_P(WithoutASecretService, NothingIsFoundAndASaveFailsAsNoService) {
  QUORVEL_REQUIRE_SESSION();
  SecretServiceStore store;
  PasswordRead r = store.readAccessPassword();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.password);
  EXPECT_TRUE(store.deleteAccessPassword());
  EXPECT_FALSE(store.saveAccessPassword("nowhere-to-go"));
  EXPECT_FALSE(store.serviceAnswers());
}

// The password is generated at each launch; remembering it refuses the start with a line
// that names what is missing, in the window's language, and nothing is saved. Without
// the box the start goes ahead.
TEST_P(WithoutASecretService, RememberingRefusesTheStartNamingTheMissingService) {
  QUORVEL_REQUIRE_SESSION();
  SecretServiceStore store;
  AppDelegate& d = launch(nullptr, &store);
  EXPECT_TRUE(d.passwordLoaded);
  EXPECT_EQ(d.passwordField->text().size(), 20);
  ASSERT_TRUE(d.rememberPasswordCheck->isChecked());
  const std::string before = readConf();
  d.toggleServer();
  pump(50);
  EXPECT_EQ(d.serverStatus->text(), "Startup failed");
  EXPECT_EQ(d.connectionStatus->text(),
            "No Secret Service (a keyring such as gnome-keyring) answers, so the password cannot be remembered.");
  EXPECT_EQ(beeps_, 1);
  EXPECT_EQ(core_->count("lk_start"), 0);
  EXPECT_TRUE(engine_->calls().empty());
  EXPECT_EQ(readConf(), before) << "the settings are not saved";
  d.toggleLanguage();
  EXPECT_EQ(d.connectionStatus->text().toStdString(),
            "没有 Secret Service（如 gnome-keyring 密钥环）应答，无法记住密码。");

  d.rememberPasswordCheck->setChecked(false);
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }));
  EXPECT_EQ(core_->count("lk_start"), 1);
  EXPECT_NE(readConf().find("rememberPassword=false"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Buses, WithoutASecretService, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BusWithoutService" : "NoSessionBus"; });

const std::string kLookup =
    "secret-tool lookup service com.larkspire.vinto.access account browser-password 2>/dev/null";

// The remember rule at each start: box on saves the password about to be used, box off
// deletes the item.
TEST_F(AppTest, StartSavesTheRememberedPasswordAndForgetsItWhenTheBoxIsOff) {
  REQUIRE_KEYRING();
  SessionOptions o;
  o.keepSessionBus = true;
  o.profile = {"tunnelEnabled=false", "rememberPassword=true"};
  startSession(o);
  QUORVEL_REQUIRE_SESSION();
  SecretServiceStore store;
  AppDelegate& d = launch(nullptr, &store);
  ASSERT_TRUE(d.rememberPasswordCheck->isChecked());
  d.passwordField->setText("remembered-密码-1");
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }));
  EXPECT_EQ(output(kLookup), "remembered-密码-1");
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }));

  d.rememberPasswordCheck->setChecked(false);
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }));
  EXPECT_EQ(output(kLookup), "");
  EXPECT_EQ(itemsFound(), 0);
  EXPECT_NE(readConf().find("rememberPassword=false"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::test
