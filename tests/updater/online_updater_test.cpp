// The updater object on a loop whose clock the test moves: the schedule without waiting,
// and the checks, downloads and the cache against the loopback feed server with images
// made at test time.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "feed_server.hpp"
#include "release_fixture.hpp"
#include "updater/online_updater.hpp"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Case = MacUpdateFailure::Case;
using Phase = MacOnlineUpdater::Phase;
using std::chrono::milliseconds;

// The owner's thread is the test's: posted work runs when the test drains it, timers
// when the test moves the clock.
class ManualLoop final : public UpdaterLoop {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(m_);
    ++posts_;
    posted_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void postAfter(milliseconds delay, std::function<void()> fn) override {
    timers_.push_back({now_ + delay, milliseconds(0), std::move(fn), std::make_shared<bool>(true)});
  }
  std::unique_ptr<UpdaterTimer> startRepeating(milliseconds interval, std::function<void()> fn) override {
    auto alive = std::make_shared<bool>(true);
    timers_.push_back({now_ + interval, interval, std::move(fn), alive});
    struct Handle final : UpdaterTimer {
      std::shared_ptr<bool> alive;
      void invalidate() override { *alive = false; }
    };
    auto h = std::make_unique<Handle>();
    h->alive = alive;
    return h;
  }

  // Moves the clock by `by`, firing every timer that falls due on the way, in order.
  void advance(milliseconds by) {
    const milliseconds until = now_ + by;
    for (;;) {
      Timer* next = nullptr;
      for (auto& t : timers_)
        if (*t.alive && t.due <= until && (!next || t.due < next->due)) next = &t;
      if (!next) break;
      now_ = next->due;
      auto fn = next->fn;
      if (next->interval.count() > 0)
        next->due += next->interval;
      else
        *next->alive = false;
      fn();
    }
    now_ = until;
  }
  // Runs posted work until `done` holds; false when it never does.
  bool runUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      runPosted();
      if (done()) return true;
      std::unique_lock<std::mutex> g(m_);
      if (!cv_.wait_until(g, until, [&] { return !posted_.empty(); })) return false;
    }
  }
  std::size_t posts() {
    std::lock_guard<std::mutex> g(m_);
    return posts_;
  }
  void runPosted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(m_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }

 private:
  struct Timer {
    milliseconds due, interval;
    std::function<void()> fn;
    std::shared_ptr<bool> alive;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  std::size_t posts_ = 0;
  std::vector<Timer> timers_;
  milliseconds now_{0};
};

struct Preferences final : UpdatePreferences {
  bool check = true, download = false;
  bool autoCheckUpdates() const override { return check; }
  bool autoDownloadUpdates() const override { return download; }
};

const std::string kPrimary = "https://primary.updates.test/updates/macos-arm64/primary.json";
const std::string kMirror = "https://mirror.updates.test/updates/macos-arm64/mirror.json";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/updater-object-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    for (const char* d : {"tmp", "server/files", "src"}) fs::create_directories(root_ / d);
    tmp_ = root_ / "tmp";
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    updater_.reset();
    server_.reset();
    fs::remove_all(root_);
    if (!tmp_.string().starts_with(root_.string())) fs::remove_all(tmp_);
  }
  // $TMPDIR on a tmpfs where the machine has one, so storing a download is a copy to
  // another file system rather than a rename.
  void temporaryDirectoryOnTmpfs() {
    char tmpl[] = "/dev/shm/updater-object-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    tmp_ = tmpl;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }

  void startServer() { server_ = std::make_unique<FeedServer>(root_ / "server"); }

  // The updater at version 1.3.0 with `feeds`, its images checked against the fixture key.
  void makeUpdater(std::vector<std::string> feeds = {kPrimary, kMirror}) {
    UpdateTransportSeam seam;
    if (server_) {
      seam.caFile = server_->caFile().string();
      const std::string to = ":443:127.0.0.1:" + std::to_string(server_->port());
      seam.connectTo = {"primary.updates.test" + to, "mirror.updates.test" + to};
    }
    MacOnlineUpdater::Config c;
    c.currentVersion = "1.3.0";
    c.feeds = {std::move(feeds), {"primary.updates.test", "mirror.updates.test"}};
    c.defaults = prefs_;
    c.loop = loop_;
    c.transport = std::make_unique<MacUpdateTransport>(seam);
    c.verify = [req = requirementOf(key_), hook = beforeVerify_](const fs::path& f, const MacUpdateRelease& r) {
      if (hook) hook();
      return checkInstallerImage(f, r, req);
    };
    c.cache = root_ / "cache/Quorvel/updates";
    updater_ = MacOnlineUpdater::create(std::move(c));
    updater_->setOnChange([this] { ++changes_; });
  }

  // A signed image of `version` served as the installer, its manifest as feed `name`.
  MacUpdateRelease publish(const std::string& name, const std::string& version = "1.4.0",
                           const kit::ed25519::SigningKey* key = nullptr,
                           const std::string& host = "primary.updates.test") {
    const std::string file = "Quorvel-macOS-" + version + ".dmg";
    const fs::path image = root_ / "server/files" / file;
    fs::remove_all(root_ / "src" / version);
    fs::create_directories(root_ / "src" / version);
    const auto release = makeRelease(root_ / "src" / version, image, version, key ? *key : key_);
    writeFile(root_ / "server/files" / name,
              release::manifestFor(image, version, "https://" + host + "/p2p/downloads/" + file).value());
    return release;
  }

  // Runs the loop until the updater is no longer busy; whether it ended in `p`.
  bool settle(Phase p) {
    return loop_->runUntil([&] { return !isBusy(updater_->phase()); }) && updater_->phase() == p;
  }
  std::size_t installerRequests() const {
    std::size_t n = 0;
    for (auto& r : server_->log())
      if (r.value("path", "").starts_with("/p2p/") && !r.contains("event")) ++n;
    return n;
  }
  std::vector<fs::path> temporaryEntries() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path root_, tmp_;
  kit::ed25519::SigningKey key_ = newKey();
  std::shared_ptr<Preferences> prefs_ = std::make_shared<Preferences>();
  std::shared_ptr<ManualLoop> loop_ = std::make_shared<ManualLoop>();
  std::unique_ptr<FeedServer> server_;
  std::shared_ptr<MacOnlineUpdater> updater_;
  int changes_ = 0;
  std::function<void()> beforeVerify_;  // on the file queue, as each image check starts
};

TEST_F(UpdaterTest, ScheduleAtFiveSecondsThenEverySixHours) {
  // A feed address the rules refuse ends each check at once, with no request: the
  // schedule shows without any network.
  makeUpdater({"http://primary.updates.test/updates/macos-arm64/primary.json", kMirror});
  updater_->scheduleUpdateChecks();
  loop_->advance(milliseconds(4999));
  EXPECT_EQ(updater_->phase(), Phase::idle);
  loop_->advance(milliseconds(1));
  EXPECT_EQ(updater_->phase(), Phase::failed);
  EXPECT_EQ(updater_->failure(), MacUpdateFailure(Case::invalidURL));
  EXPECT_EQ(changes_, 2);  // checking, failed
  loop_->advance(milliseconds(21600000 - 5000 - 1));
  EXPECT_EQ(changes_, 2);
  loop_->advance(milliseconds(1));
  EXPECT_EQ(changes_, 4);
  loop_->advance(milliseconds(21600000));
  EXPECT_EQ(changes_, 6);

  prefs_->check = false;
  loop_->advance(milliseconds(3 * 21600000));
  EXPECT_EQ(changes_, 6);
  updater_->checkNow();  // the manual check does not ask the preference
  EXPECT_EQ(changes_, 8);

  updater_->stop();
  prefs_->check = true;
  loop_->advance(milliseconds(21600000));
  updater_->checkNow();
  EXPECT_EQ(changes_, 8);
}

TEST_F(UpdaterTest, LaunchCheckHonoursThePreference) {
  prefs_->check = false;
  makeUpdater({"http://primary.updates.test/updates/macos-arm64/primary.json"});
  updater_->scheduleUpdateChecks();
  loop_->advance(milliseconds(21600000));
  EXPECT_EQ(updater_->phase(), Phase::idle);
  EXPECT_EQ(changes_, 0);
}

TEST_F(UpdaterTest, FeedsInOrder) {
  startServer();
  publish("mirror.json", "1.4.0", nullptr, "mirror.updates.test");
  struct Row {
    std::string name, primary, mirror;
    Phase phase;
    std::optional<MacUpdateFailure> failure;
  };
  const std::string base = "https://primary.updates.test/updates/macos-arm64/";
  const std::string mirrorBase = "https://mirror.updates.test/updates/macos-arm64/";
  const std::vector<Row> rows = {
      {"primary down, newer mirror", base + "status-503.json", kMirror, Phase::available, std::nullopt},
      {"both fail", base + "status-503.json", mirrorBase + "absent.json", Phase::failed,
       MacUpdateFailure::http(404)},
      {"primary address refused", "https://elsewhere.test/updates/macos-arm64/x.json", kMirror, Phase::failed,
       MacUpdateFailure(Case::invalidURL)},
  };
  for (const auto& row : rows) {
    makeUpdater({row.primary, row.mirror});
    const std::size_t before = server_->log().size();
    changes_ = 0;
    updater_->checkNow();
    ASSERT_TRUE(settle(row.phase)) << row.name << ": phase " << int(updater_->phase()) << " " << (updater_->failure() ? updater_->failure()->text(true) : "");
    EXPECT_EQ(updater_->failure(), row.failure) << row.name;
    EXPECT_EQ(changes_, 2) << row.name << ": the move to the mirror is silent";
    if (row.phase == Phase::available) {
      EXPECT_EQ(updater_->release()->version, "1.4.0");
    }
    if (row.failure == MacUpdateFailure(Case::invalidURL)) {
      EXPECT_EQ(server_->log().size(), before) << row.name << ": the mirror was asked";
    }
  }
  // A feed offering this very version: nothing newer.
  publish("same.json", "1.3.0");
  makeUpdater({base + "same.json"});
  updater_->checkNow();
  ASSERT_TRUE(settle(Phase::current));
  EXPECT_FALSE(updater_->release());
}

TEST_F(UpdaterTest, BusyAndStoppedChangeNothing) {
  startServer();
  publish("primary.json");
  makeUpdater();
  updater_->checkNow();
  ASSERT_EQ(updater_->phase(), Phase::checking);
  updater_->checkNow();
  updater_->downloadUpdate();
  EXPECT_EQ(changes_, 1);

  updater_->stop();
  // The outstanding request ended with the stop; its result, posted, changes nothing.
  loop_->runPosted();
  EXPECT_EQ(updater_->phase(), Phase::checking);
  EXPECT_EQ(changes_, 1);
}

TEST_F(UpdaterTest, AutomaticDownloadEndsReadyInTheCache) {
  startServer();
  temporaryDirectoryOnTmpfs();
  const auto release = publish("primary.json");
  prefs_->download = true;
  makeUpdater();
  std::vector<Phase> seen;
  std::int64_t lastProgress = 0;
  updater_->setOnChange([&] {
    if (seen.empty() || seen.back() != updater_->phase()) seen.push_back(updater_->phase());
    lastProgress = updater_->downloaded();
  });
  updater_->checkNow();
  ASSERT_TRUE(settle(Phase::ready)) << (updater_->failure() ? updater_->failure()->text(true) : "");
  EXPECT_EQ(seen, (std::vector<Phase>{Phase::checking, Phase::available, Phase::verifying, Phase::downloading,
                                      Phase::verifying, Phase::ready}));
  EXPECT_EQ(lastProgress, release.bytes);
  const fs::path cached = root_ / "cache/Quorvel/updates" / ("Quorvel-1.4.0-" + release.sha256.substr(0, 16) + ".dmg");
  EXPECT_EQ(updater_->installer(), cached);
  EXPECT_EQ(read(cached), read(root_ / "server/files/Quorvel-macOS-1.4.0.dmg"));
  EXPECT_TRUE(temporaryEntries().empty());
  for (auto& e : fs::directory_iterator(cached.parent_path()))
    EXPECT_EQ(e.path(), cached) << "a partial copy was left";
  EXPECT_EQ(fs::status(cached).permissions() & fs::perms::all, fs::perms(0600));

  // Opening checks the image again and hands its path over.
  std::optional<UpdateResult<fs::path>> opened;
  updater_->openVerifiedInstaller([&](UpdateResult<fs::path> r) { opened = std::move(r); });
  EXPECT_EQ(updater_->phase(), Phase::verifying);
  ASSERT_TRUE(loop_->runUntil([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  EXPECT_EQ(opened->value(), cached);
  EXPECT_EQ(updater_->phase(), Phase::ready);

  // Altered after it was verified: never handed over.
  {
    std::fstream f(cached, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('!');
  }
  opened.reset();
  updater_->openVerifiedInstaller([&](UpdateResult<fs::path> r) { opened = std::move(r); });
  ASSERT_TRUE(loop_->runUntil([&] { return opened.has_value(); }));
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error(), UpdateError(Case::hashMismatch));
  EXPECT_EQ(updater_->phase(), Phase::failed);
  EXPECT_EQ(updater_->failure(), MacUpdateFailure(Case::hashMismatch));
}

TEST_F(UpdaterTest, CacheIsUsedOnlyAfterItPassesAgain) {
  startServer();
  const auto release = publish("primary.json");
  makeUpdater();

  // Without a ready image, opening answers at once and changes nothing.
  std::optional<UpdateResult<fs::path>> opened;
  updater_->openVerifiedInstaller([&](UpdateResult<fs::path> r) { opened = std::move(r); });
  ASSERT_TRUE(opened && !*opened);
  EXPECT_EQ(opened->error(), UpdateError(Case::image));
  EXPECT_EQ(changes_, 0);

  updater_->checkNow();
  ASSERT_TRUE(settle(Phase::available));
  const fs::path cached = cacheFileFor(root_ / "cache/Quorvel/updates", release);
  fs::create_directories(cached.parent_path());

  // A file of the right name but the wrong content is downloaded again and replaced.
  writeFile(cached, "stale");
  updater_->downloadUpdate();
  ASSERT_TRUE(settle(Phase::ready));
  EXPECT_EQ(installerRequests(), 1u);
  EXPECT_EQ(read(cached), read(root_ / "server/files/Quorvel-macOS-1.4.0.dmg"));

  // A new updater (a new launch) finds the verified image without any request.
  makeUpdater();
  updater_->checkNow();
  ASSERT_TRUE(settle(Phase::available));
  std::vector<Phase> seen;
  updater_->setOnChange([&] { seen.push_back(updater_->phase()); });
  updater_->downloadUpdate();
  ASSERT_TRUE(settle(Phase::ready));
  EXPECT_EQ(seen, (std::vector<Phase>{Phase::verifying, Phase::ready}));
  EXPECT_EQ(installerRequests(), 1u);
}

TEST_F(UpdaterTest, DownloadFailingItsChecksLeavesTheCacheAlone) {
  startServer();
  const auto otherKey = newKey();
  // The manifest matches the image, but the image is signed by someone else.
  const auto release = publish("primary.json", "1.4.0", &otherKey);
  makeUpdater();
  updater_->checkNow();
  ASSERT_TRUE(settle(Phase::available));
  const fs::path cached = cacheFileFor(root_ / "cache/Quorvel/updates", release);
  writeFile(cached, "the old cache file");
  updater_->downloadUpdate();
  ASSERT_TRUE(settle(Phase::failed));
  EXPECT_EQ(updater_->failure(), MacUpdateFailure(Case::invalidSignature));
  EXPECT_EQ(installerRequests(), 1u);
  EXPECT_TRUE(temporaryEntries().empty());
  EXPECT_EQ(read(cached), "the old cache file");
  EXPECT_TRUE(updater_->release()) << "the release stays, so the download can be tried again";
}

TEST_F(UpdaterTest, DownloadEndingAroundStopLeavesNoFile) {
  startServer();
  const auto release = publish("primary.json");
  makeUpdater();
  updater_->checkNow();
  ASSERT_TRUE(settle(Phase::available));
  updater_->downloadUpdate();
  ASSERT_TRUE(loop_->runUntil([&] { return updater_->phase() == Phase::downloading; }));
  // Whole on disk: its completion is posted or about to be, and the loop has not run it.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  auto whole = [&] {
    for (auto& f : temporaryEntries())
      if (fs::file_size(f) == static_cast<std::uintmax_t>(release.bytes)) return true;
    return false;
  };
  while (!whole() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(whole());
  const int before = changes_;
  updater_->stop();
  loop_->runPosted();
  EXPECT_EQ(updater_->phase(), Phase::downloading);
  EXPECT_EQ(changes_, before);
  EXPECT_TRUE(temporaryEntries().empty());
  EXPECT_FALSE(fs::exists(cacheFileFor(root_ / "cache/Quorvel/updates", release)));
}

// At termination the owner releases the updater and then its loop: a check still running
// on the file queue ends without posting anything to the loop.
TEST_F(UpdaterTest, FileCheckEndingAfterTheUpdaterPostsNothing) {
  startServer();
  publish("primary.json");
  makeUpdater();
  updater_->checkNow();
  ASSERT_TRUE(settle(Phase::available));
  updater_->downloadUpdate();
  ASSERT_TRUE(settle(Phase::ready));  // the image is in the cache, to be checked again

  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  beforeVerify_ = [&] {
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  };
  makeUpdater();  // a new launch, whose check of the cached image waits for the test
  updater_->checkNow();
  ASSERT_TRUE(settle(Phase::available));
  updater_->downloadUpdate();
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, kPatience, [&] { return entered; })) << "the check of the cached image never started";
  }
  updater_->stop();
  updater_.reset();
  const std::size_t posts = loop_->posts();
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  // The job holds the loop until it has ended: then only the test does.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (loop_.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(loop_.use_count(), 1) << "the file queue's job never ended";
  EXPECT_EQ(loop_->posts(), posts);
}

TEST(UpdateCache, FollowsXdgCacheHome) {
  setenv("XDG_CACHE_HOME", "/var/tmp/c", 1);
  EXPECT_EQ(defaultUpdateCache(), fs::path("/var/tmp/c/Quorvel/updates"));
  setenv("XDG_CACHE_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(defaultUpdateCache(), fs::path("/home/u/.cache/Quorvel/updates"));
  MacUpdateRelease r;
  r.version = "2.0.1";
  r.sha256 = std::string(16, 'a') + std::string(48, 'b');
  EXPECT_EQ(cacheFileFor("/c", r), fs::path("/c/Quorvel-2.0.1-aaaaaaaaaaaaaaaa.dmg"));
}

}  // namespace
}  // namespace quorvel::updater
