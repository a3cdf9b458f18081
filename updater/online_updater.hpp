// The online updater: checks the release feeds, tracks the update phases, downloads,
// verifies and keeps the installer image of a newer release, and hands a verified image
// to the application, which opens it. It never installs anything.
//
// One object, made with `create` and owned by the application; every operation and every
// `onChange` runs on the owner's thread (the loop's). Transport completions and file work
// run elsewhere and are posted back through the loop; they hold the updater weakly, so a
// released updater turns them into no-ops, and a file-queue job that ends after the updater
// is gone posts nothing at all (at termination the loop goes soon after the updater).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/code_signature.hpp"
#include "updater/manifest.hpp"
#include "updater/transport.hpp"
#include "updater/update_feeds.hpp"
#include "updater/update_status.hpp"
#include "updater/updater_loop.hpp"

namespace kit {
class BlockingPool;
}

namespace quorvel::updater {

// The two preferences, in the application's user defaults (both true unless turned off).
class UpdatePreferences {
 public:
  virtual ~UpdatePreferences() = default;
  virtual bool autoCheckUpdates() const = 0;
  virtual bool autoDownloadUpdates() const = 0;
};

// $XDG_CACHE_HOME/Quorvel/updates ($HOME/.cache when unset or not absolute).
std::filesystem::path defaultUpdateCache();

// "Quorvel-<version>-<first 16 digits of sha256>.dmg" in `cache`.
std::filesystem::path cacheFileFor(const std::filesystem::path& cache, const MacUpdateRelease& release);

class MacOnlineUpdater : public std::enable_shared_from_this<MacOnlineUpdater> {
 public:
  using Phase = UpdatePhase;
  using Verify = std::function<UpdateCheck(const std::filesystem::path&, const MacUpdateRelease&)>;
  using OpenCompletion = std::function<void(UpdateResult<std::filesystem::path>)>;

  struct Config {
    std::string currentVersion;
    UpdateFeeds feeds;  // the built-in ones in the application
    std::shared_ptr<const UpdatePreferences> defaults;
    std::shared_ptr<UpdaterLoop> loop;
    std::unique_ptr<MacUpdateTransport> transport;
    Verify verify;                 // `verifyInstaller` in the application
    std::filesystem::path cache;   // `defaultUpdateCache()` in the application
  };

  static std::shared_ptr<MacOnlineUpdater> create(Config config);
  ~MacOnlineUpdater();
  MacOnlineUpdater(const MacOnlineUpdater&) = delete;
  MacOnlineUpdater& operator=(const MacOnlineUpdater&) = delete;

  // The check 5 s from now and every six hours, each only while "autoCheckUpdates" holds.
  void scheduleUpdateChecks();
  // A check unless stopped or busy; the manual check of the settings window too.
  void checkNow();
  // Takes the release's image from the cache when it passes the checks again, otherwise
  // downloads, checks and stores it. Nothing unless a release is known and not busy.
  void downloadUpdate();
  // Checks the ready image once more and hands its path to `completion` (on the owner's
  // thread); `image` at once without a ready image. Not called when stopped meanwhile.
  void openVerifiedInstaller(OpenCompletion completion);
  // Termination: no result changes anything afterwards; outstanding requests are cut.
  void stop();

  std::string updateStatusText(bool english) const;

  Phase phase() const { return phase_; }
  const std::optional<MacUpdateRelease>& release() const { return release_; }
  std::int64_t downloaded() const { return downloaded_; }
  const std::optional<std::filesystem::path>& installer() const { return installer_; }
  const std::optional<MacUpdateFailure>& failure() const { return failure_; }
  bool stopped() const { return stopped_; }
  const std::string& currentVersion() const { return currentVersion_; }
  void setOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }

 private:
  explicit MacOnlineUpdater(Config config);

  void fetchManifest(std::size_t index);
  void handleManifestResult(UpdateResult<std::string> result, const std::string& feed, std::size_t index);
  void failUpdate(const UpdateError& error);
  void continueDownload(bool cachedImagePassed, const MacUpdateRelease& release);
  void startDownload(const MacUpdateRelease& release);
  void handleDownloadResult(UpdateResult<std::filesystem::path> result, const MacUpdateRelease& release);
  void changed();
  // Runs `job` on the file queue; `done` with its result back on the owner's thread,
  // unless the updater is gone by then.
  template <class R>
  void onFileQueue(std::function<R()> job, std::function<void(MacOnlineUpdater&, R)> done);

  Phase phase_ = Phase::idle;
  std::optional<MacUpdateRelease> release_;
  std::int64_t downloaded_ = 0;
  std::optional<std::filesystem::path> installer_;
  std::optional<MacUpdateFailure> failure_;
  std::function<void()> onChange_;
  std::shared_ptr<const UpdatePreferences> defaults_;
  std::string currentVersion_;
  UpdateFeeds feeds_;
  std::unique_ptr<MacUpdateTransport> transport_;
  Verify verify_;
  std::filesystem::path cache_;
  std::unique_ptr<UpdaterTimer> timer_;
  bool stopped_ = false;
  std::shared_ptr<UpdaterLoop> loop_;
  std::shared_ptr<kit::BlockingPool> fileQueue_;
  struct FileQueueGate;
  std::shared_ptr<FileQueueGate> fileGate_;
};

}  // namespace quorvel::updater
