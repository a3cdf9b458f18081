// The update section of the window over a real updater against the loopback feed server,
// with installer images signed at test time: the status line and its colour, the notes
// as tool tip, the check and download buttons through a failed check, a found release, a
// download under way, a verified image, and opening it only while sharing is off, also
// when sharing starts during the last check.
#include <QTextDocument>
#include <filesystem>

#include "app/widgets.hpp"
#include "app/windows.hpp"
#include "app_fixture.hpp"
#include "feed_server.hpp"
#include "release_fixture.hpp"
#include "updater/release/release_image.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace updater::test_support;
using Phase = updater::MacOnlineUpdater::Phase;

const std::string kHost = "primary.updates.test";
const std::string kFeed = "https://" + kHost + "/updates/macos-arm64/primary.json";

QString colorOf(QWidget* w) {
  w->ensurePolished();
  return w->palette().color(QPalette::WindowText).name(QColor::HexArgb);
}

// What a person reads in a tool tip.
QString shownToolTip(QWidget* w) {
  QTextDocument doc;
  doc.setHtml(w->toolTip());
  return doc.toPlainText();
}

class UpdateSection : public AppTest {
 protected:
  // The session with automatic downloads off, and the updater on the feed server.
  void startWithFeed() {
    SessionOptions o;
    o.profile.push_back("autoDownloadUpdates=false");
    startSession(o);
    if (!xvfb_->running()) return;
    fs::create_directories(root_ + "/server/files");
    server_ = std::make_unique<FeedServer>(root_ + "/server");
    updaterServices_.feeds = updater::UpdateFeeds{{kFeed}, {kHost}};
    updaterServices_.transport = {server_->caFile().string(),
                                  {kHost + ":443:127.0.0.1:" + std::to_string(server_->port())}};
    updaterServices_.verify = [req = requirementOf(key_)](const fs::path& f, const updater::MacUpdateRelease& r) {
      return updater::checkInstallerImage(f, r, req);
    };
  }
  void TearDown() override {
    // The updater's transport goes before the server it may still be talking to.
    delegate_.reset();
    server_.reset();
    AppTest::TearDown();
  }

  // `image` served under its own name, and the manifest of release 1.4.0 naming it.
  void publishManifest(const fs::path& image, const std::string& notes) {
    const std::string url = "https://" + kHost + "/p2p/downloads/" + image.filename().string();
    writeFile(fs::path(root_) / "server/files/primary.json", release::manifestFor(image, "1.4.0", url, notes).value());
  }
  bool settle(AppDelegate& d) {
    return waitFor([&] { return !updater::isBusy(d.updater->phase()); }, 90000);
  }

  kit::ed25519::SigningKey key_ = newKey();
  std::unique_ptr<FeedServer> server_;
};

TEST_F(UpdateSection, AFailedCheckAFoundReleaseAndADownloadUnderWay) {
  startWithFeed();
  QUORVEL_REQUIRE_SESSION();
  AppDelegate& d = launch();
  EXPECT_EQ(d.updateStatus->text(), "Automatic update checks are disabled");
  EXPECT_TRUE(d.downloadUpdateButton->isHidden());
  EXPECT_TRUE(d.updateProgress->isHidden());
  EXPECT_TRUE(d.checkUpdateButton->isEnabled());

  // No manifest yet: the check fails, in orange, and may be tried again.
  d.checkUpdateButton->click();
  EXPECT_EQ(d.updateStatus->text(), "Checking for updates…");
  EXPECT_FALSE(d.checkUpdateButton->isEnabled());
  ASSERT_TRUE(settle(d));
  EXPECT_EQ(d.updater->phase(), Phase::failed);
  EXPECT_EQ(colorOf(d.updateStatus), systemOrange().name(QColor::HexArgb));
  EXPECT_TRUE(d.checkUpdateButton->isEnabled());
  EXPECT_TRUE(d.downloadUpdateButton->isHidden());

  // A release whose installer host sends half of its 100 bytes, then nothing more.
  const fs::path image = fs::path(root_) / "server/files/Quorvel-macOS-1.4.0-stall.dmg";
  writeFile(image, std::string(100, 'q'));
  const std::string notes = "<b>Faster</b> frames & <a href=\"https://evil.example\">fixes</a>\nSecond line";
  publishManifest(image, notes);
  d.checkForUpdates();
  ASSERT_TRUE(settle(d));
  ASSERT_EQ(d.updater->phase(), Phase::available);
  EXPECT_EQ(d.updateStatus->text(), "Update 1.4.0 is available");
  EXPECT_EQ(colorOf(d.updateStatus), secondaryLabelColor().name(QColor::HexArgb));
  EXPECT_EQ(shownToolTip(d.updateStatus), QString::fromStdString(notes));
  EXPECT_FALSE(d.downloadUpdateButton->isHidden());
  EXPECT_EQ(d.downloadUpdateButton->text(), "Download update");
  EXPECT_TRUE(d.downloadUpdateButton->isEnabled());
  EXPECT_TRUE(d.updateProgress->isHidden());
  d.applyLanguage();
  EXPECT_EQ(d.updateStatus->text(), "发现新版本 1.4.0");
  EXPECT_EQ(d.downloadUpdateButton->text(), "下载更新");
  d.applyLanguage();

  d.downloadUpdateButton->click();
  ASSERT_TRUE(waitFor([&] { return d.updater->downloaded() == 50; }, 90000));
  EXPECT_EQ(d.updater->phase(), Phase::downloading);
  EXPECT_FALSE(d.updateProgress->isHidden());
  EXPECT_EQ(d.updateProgress->value(), 50);
  EXPECT_EQ(d.updateStatus->text(), "Downloading 1.4.0: 50%");
  EXPECT_EQ(clippedOnceSettled(d.window), "");
  screenshot(d.window, "update-section-downloading");
  EXPECT_FALSE(d.downloadUpdateButton->isEnabled());
  EXPECT_FALSE(d.checkUpdateButton->isEnabled());
  // Nothing new starts while the download runs.
  d.checkForUpdates();
  d.downloadOrOpenUpdate();
  EXPECT_EQ(d.updater->phase(), Phase::downloading);
  EXPECT_EQ(server_->requestsFor("/updates/macos-arm64/primary.json").size(), 2u);
}

TEST_F(UpdateSection, AVerifiedImageOpensOnlyWhileSharingIsOff) {
  startWithFeed();
  QUORVEL_REQUIRE_SESSION();
  const fs::path image = fs::path(root_) / "server/files/Quorvel-macOS-1.4.0.dmg";
  const auto release = makeRelease(fs::path(root_) / "src", image, "1.4.0", key_);
  publishManifest(image, "");
  AppDelegate& d = launch();
  d.checkForUpdates();
  ASSERT_TRUE(settle(d));
  ASSERT_EQ(d.updater->phase(), Phase::available);
  EXPECT_TRUE(d.updateStatus->toolTip().isEmpty());

  // Turning automatic downloads on while a release is available downloads it at once.
  d.autoUpdateDownload->click();
  EXPECT_TRUE(updater::isBusy(d.updater->phase()));
  EXPECT_NE(readConf().find("autoDownloadUpdates=true"), std::string::npos);
  ASSERT_TRUE(settle(d));
  ASSERT_EQ(d.updater->phase(), Phase::ready);
  EXPECT_EQ(d.updateStatus->text(), "Update 1.4.0 downloaded and verified");
  EXPECT_EQ(d.downloadUpdateButton->text(), "Open installer");
  EXPECT_TRUE(d.downloadUpdateButton->isEnabled());
  EXPECT_TRUE(d.updateProgress->isHidden());

  // While sharing runs the installer stays closed, and the button says so.
  d.toggleServer();
  EXPECT_FALSE(d.downloadUpdateButton->isEnabled());  // starting
  ASSERT_TRUE(waitFor([&] { return d.running && !d.busy; }));
  EXPECT_FALSE(d.downloadUpdateButton->isEnabled());
  d.downloadOrOpenUpdate();
  EXPECT_EQ(d.updater->phase(), Phase::ready);
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }));
  // A start that begins while the image is checked again keeps it closed too: the check's
  // answer waits in the event queue until the start has made the application busy.
  d.downloadOrOpenUpdate();
  EXPECT_EQ(d.updater->phase(), Phase::verifying);
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return d.updater->phase() == Phase::ready && d.running && !d.busy; }, 90000));
  d.toggleServer();
  ASSERT_TRUE(waitFor([&] { return !d.running && !d.busy; }));
  EXPECT_TRUE(opener_.opened.empty());

  // Stopped: the image is checked once more, then handed over from the cache.
  ASSERT_TRUE(d.downloadUpdateButton->isEnabled());
  d.downloadUpdateButton->click();
  ASSERT_TRUE(waitFor([&] { return !opener_.opened.empty(); }, 90000));
  const fs::path cached = fs::path(root_) / "cache/Quorvel/updates" /
                          ("Quorvel-1.4.0-" + release.sha256.substr(0, 16) + ".dmg");
  ASSERT_EQ(opener_.opened.size(), 1u);
  EXPECT_EQ(opener_.opened[0].toStdString(), cached.string());
  EXPECT_TRUE(fs::is_regular_file(cached));
  EXPECT_EQ(d.updater->phase(), Phase::ready);
}

}  // namespace
}  // namespace quorvel::test
