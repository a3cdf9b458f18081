// The application sharing in internet mode with the real core against the relay doubles
// on loopback: the relay line turns to the verified entry, the share link appears as the
// address, and a stop releases the lease.
#include "../frp_client/relay_double.hpp"
#include "app/real_core_api.hpp"
#include "app_fixture.hpp"

namespace quorvel::test {
namespace {

class InternetSharing : public AppTest {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<frptest::RelayDouble>(LK_RELAY_DOUBLE);
    if (!relay_->started()) GTEST_SKIP() << "relay double not built";
    setenv("LK_TUNNEL_LOG", "", 1);
    SessionOptions o;
    o.profile = {"tunnelEnabled=true", "rememberPassword=false", "lan=false"};
    startSession(o);
    // Everything of the relay client in the session's own directories, on the doubles.
    setenv("QUORVEL_FRP_CONTROL_URL", relay_->base_url().c_str(), 1);
    setenv("QUORVEL_FRP_CONTROL_CA_PEM", relay_->ca().c_str(), 1);
    unsetenv("QUORVEL_FRP_IDENTITY_DIR");
    unsetenv("QUORVEL_FRP_LEGACY_DIR");
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    realCore_.stop();
    AppTest::TearDown();
  }
  bool released() {
    for (auto& e : relay_->log())
      if (e.value("operation", "") == "release") return true;
    return false;
  }
  std::unique_ptr<frptest::RelayDouble> relay_;
  RealCoreApi realCore_;
};

TEST_F(InternetSharing, ShowsTheVerifiedEntryAndTheShareLink) {
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch(nullptr, nullptr, &realCore_);
  ASSERT_TRUE(d.internetMode());
  d.startButton->click();
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }, 60000)) << d.connectionStatus->text().toStdString();
  ASSERT_TRUE(waitFor(
      [&] {
        d.pollStatus();
        return d.relayStatusLabel->text() == "Internet: entry verified";
      },
      60000))
      << d.relayStatusLabel->text().toStdString();
  const QString link = d.addressLabel->text();
  EXPECT_TRUE(link.startsWith("Internet: https://127.0.0.1:" + QString::number(relay_->control_port()) + "/p2p/"))
      << link.toStdString();
  EXPECT_TRUE(link.endsWith("/")) << link.toStdString();
  // The identity went to the XDG data directory of the session's home.
  EXPECT_TRUE(std::filesystem::exists(std::string(getenv("HOME")) + "/.local/share/Quorvel/frp-identity/identity.json"));

  d.startButton->click();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }, 20000));
  EXPECT_TRUE(waitFor([&] { return released(); }, 60000));
}

}  // namespace
}  // namespace quorvel::test
