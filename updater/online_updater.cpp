#include "updater/online_updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kit/blocking_pool.hpp"
#include "kit/files.hpp"
#include "kit/log.hpp"
#include "updater/installer_check.hpp"
#include "updater/update_url.hpp"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using Case = MacUpdateFailure::Case;

constexpr auto kLaunchDelay = std::chrono::milliseconds(5000);
constexpr auto kCheckInterval = std::chrono::milliseconds(21600000);

// Copies `from` to a new `to` and forces it to disk: the move across file systems
// ($TMPDIR is often a tmpfs, the cache is not).
UpdateCheck copyToDisk(const fs::path& from, const fs::path& to) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fileSystemError(from, errno);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    close(in);
    return fileSystemError(to, err);
  }
  std::vector<char> buf(1 << 20);
  int err = 0;
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if ((err = kit::files::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) != 0) break;
  }
  if (err == 0 && fsync(out) != 0) err = errno;
  close(in);
  if (close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(to.c_str());
    return fileSystemError(to, err);
  }
  return std::monostate{};
}

// The temporary download moved to the cache file: a rename where both are on one file
// system, otherwise a copy beside the cache file renamed over it, so the cache never
// holds half a file under the release's name.
UpdateCheck moveIntoCache(const fs::path& from, const fs::path& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return std::monostate{};
  if (errno != EXDEV) return fileSystemError(to, errno);
  const fs::path partial = to.string() + ".partial";
  unlink(partial.c_str());
  if (auto r = copyToDisk(from, partial); !r) return r;
  if (const int err = kit::files::commit(partial, to); err != 0) {
    unlink(partial.c_str());
    return fileSystemError(to, err);
  }
  unlink(from.c_str());
  return std::monostate{};
}

// Every step of storing a download; the caller removes the temporary file on failure.
UpdateCheck storeDownload(const MacOnlineUpdater::Verify& verify, const fs::path& cache, const fs::path& file,
                          const MacUpdateRelease& release) {
  if (auto r = verifyFile(file, release); !r) return r;
  if (auto r = verify(file, release); !r) return r;
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return fileSystemError(cache, ec.value());
  const fs::path target = cacheFileFor(cache, release);
  if (unlink(target.c_str()) != 0 && errno != ENOENT) return fileSystemError(target, errno);
  return moveIntoCache(file, target);
}

}  // namespace

fs::path defaultUpdateCache() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  fs::path base;
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/") / ".cache";
  }
  return base / "Quorvel" / "updates";
}

fs::path cacheFileFor(const fs::path& cache, const MacUpdateRelease& release) {
  return cache / ("Quorvel-" + release.version + "-" + release.sha256.substr(0, 16) + ".dmg");
}

// Open while the updater lives. A file-queue job posts its result under the lock and only
// while the gate is open, and the updater closes it first thing as it goes: no post can
// start after that, nor be under way while the owner goes on to release the loop.
struct MacOnlineUpdater::FileQueueGate {
  std::mutex mutex;
  bool open = true;
};

std::shared_ptr<MacOnlineUpdater> MacOnlineUpdater::create(Config config) {
  return std::shared_ptr<MacOnlineUpdater>(new MacOnlineUpdater(std::move(config)));
}

MacOnlineUpdater::MacOnlineUpdater(Config c)
    : defaults_(std::move(c.defaults)),
      currentVersion_(std::move(c.currentVersion)),
      feeds_(std::move(c.feeds)),
      transport_(std::move(c.transport)),
      verify_(std::move(c.verify)),
      cache_(std::move(c.cache)),
      loop_(std::move(c.loop)),
      fileQueue_(std::make_shared<kit::BlockingPool>("updates-verify", 1)),
      fileGate_(std::make_shared<FileQueueGate>()) {}

MacOnlineUpdater::~MacOnlineUpdater() {
  {
    std::lock_guard<std::mutex> lock(fileGate_->mutex);
    fileGate_->open = false;
  }
  if (timer_) timer_->invalidate();
  // The transport's worker is joined before the fields its completions would read go.
  if (transport_) transport_->invalidateAndCancel();
}

void MacOnlineUpdater::changed() {
  if (onChange_) onChange_();
}

void MacOnlineUpdater::scheduleUpdateChecks() {
  std::weak_ptr<MacOnlineUpdater> weak = weak_from_this();
  auto tick = [weak] {
    auto self = weak.lock();
    if (self && self->defaults_->autoCheckUpdates()) self->checkNow();
  };
  timer_ = loop_->startRepeating(kCheckInterval, tick);
  loop_->postAfter(kLaunchDelay, tick);
}

void MacOnlineUpdater::checkNow() {
  if (stopped_ || isBusy(phase_)) return;
  phase_ = Phase::checking;
  failure_.reset();
  changed();
  fetchManifest(0);
}

void MacOnlineUpdater::fetchManifest(std::size_t index) {
  if (index >= feeds_.feeds.size()) return failUpdate(Case::network);
  const std::string feed = feeds_.feeds[index];
  if (auto url = validateUpdateURL(feed, UpdateURLKind::manifest, feeds_.hosts); !url) return failUpdate(url.error());
  std::weak_ptr<MacOnlineUpdater> weak = weak_from_this();
  auto loop = loop_;
  transport_->dataRequest(feed, [weak, loop, feed, index](UpdateResult<std::string> result) {
    loop->post([weak, feed, index, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->handleManifestResult(std::move(result), feed, index);
    });
  });
}

void MacOnlineUpdater::handleManifestResult(UpdateResult<std::string> result, const std::string& feed,
                                            std::size_t index) {
  if (stopped_) return;
  std::optional<UpdateError> error;
  if (!result) {
    error = result.error();
  } else {
    auto decoded = decodeManifest(*result, feed, currentVersion_, feeds_.hosts);
    if (!decoded) {
      error = decoded.error();
    } else {
      release_ = std::move(decoded).value();
      installer_.reset();
      phase_ = release_ ? Phase::available : Phase::current;
      changed();
      if (release_ && defaults_->autoDownloadUpdates()) downloadUpdate();
      return;
    }
  }
  if (index + 1 < feeds_.feeds.size()) return fetchManifest(index + 1);
  failUpdate(*error);
}

void MacOnlineUpdater::failUpdate(const UpdateError& error) {
  if (!error.failure()) LK_LOG_WARN("updater", "{}", error.describe());
  phase_ = Phase::failed;
  failure_ = error.recorded();
  changed();
}

template <class R>
void MacOnlineUpdater::onFileQueue(std::function<R()> job, std::function<void(MacOnlineUpdater&, R)> done) {
  std::weak_ptr<MacOnlineUpdater> weak = weak_from_this();
  auto loop = loop_;
  fileQueue_->submit([job = std::move(job), done = std::move(done), weak, loop, gate = fileGate_]() mutable {
    auto result = job();
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (!gate->open) return;
    loop->post([weak, done = std::move(done), result = std::move(result)]() mutable {
      if (auto self = weak.lock()) done(*self, std::move(result));
    });
  });
}

void MacOnlineUpdater::downloadUpdate() {
  if (stopped_ || isBusy(phase_) || !release_) return;
  phase_ = Phase::verifying;
  failure_.reset();
  changed();
  const MacUpdateRelease release = *release_;
  const fs::path file = cacheFileFor(cache_, release);
  onFileQueue<bool>(
      [verify = verify_, file, release] { return verifyFile(file, release) && verify(file, release); },
      [release](MacOnlineUpdater& self, bool passed) { self.continueDownload(passed, release); });
}

void MacOnlineUpdater::continueDownload(bool cachedImagePassed, const MacUpdateRelease& release) {
  if (stopped_) return;
  if (!cachedImagePassed) return startDownload(release);
  // The cache holds a verified image of this very release: no request at all.
  installer_ = cacheFileFor(cache_, release);
  phase_ = Phase::ready;
  changed();
}

void MacOnlineUpdater::startDownload(const MacUpdateRelease& release) {
  phase_ = Phase::downloading;
  downloaded_ = 0;
  failure_.reset();
  changed();
  std::weak_ptr<MacOnlineUpdater> weak = weak_from_this();
  auto loop = loop_;
  transport_->downloadRequest(
      release.url, release.bytes,
      [weak, loop](std::int64_t written) {
        loop->post([weak, written] {
          auto self = weak.lock();
          if (!self || self->stopped_) return;
          self->downloaded_ = written;
          self->changed();
        });
      },
      [weak, loop, release](UpdateResult<fs::path> result) {
        loop->post([weak, release, result = std::move(result)]() mutable {
          auto self = weak.lock();
          if (!self) {
            if (result) unlink(result->c_str());
            return;
          }
          self->handleDownloadResult(std::move(result), release);
        });
      });
}

void MacOnlineUpdater::handleDownloadResult(UpdateResult<fs::path> result, const MacUpdateRelease& release) {
  if (stopped_) {
    if (result) unlink(result->c_str());
    return;
  }
  if (!result) return failUpdate(result.error());
  phase_ = Phase::verifying;
  changed();
  const fs::path file = *result;
  onFileQueue<UpdateCheck>(
      [verify = verify_, cache = cache_, file, release] {
        auto r = storeDownload(verify, cache, file, release);
        if (!r) unlink(file.c_str());
        return r;
      },
      [release](MacOnlineUpdater& self, UpdateCheck r) {
        if (self.stopped_) return;
        if (!r) return self.failUpdate(r.error());
        self.installer_ = cacheFileFor(self.cache_, release);
        self.phase_ = Phase::ready;
        self.changed();
      });
}

void MacOnlineUpdater::openVerifiedInstaller(OpenCompletion completion) {
  if (phase_ != Phase::ready || !installer_ || !release_) return completion(UpdateError(Case::image));
  phase_ = Phase::verifying;
  changed();
  const fs::path file = *installer_;
  const MacUpdateRelease release = *release_;
  onFileQueue<UpdateCheck>(
      [verify = verify_, file, release]() -> UpdateCheck {
        if (auto r = verifyFile(file, release); !r) return r;
        return verify(file, release);
      },
      [file, completion = std::move(completion)](MacOnlineUpdater& self, UpdateCheck r) {
        // Stopped meanwhile: the application is terminating and expects no answer.
        if (self.stopped_) return;
        if (!r) {
          self.failUpdate(r.error());
          return completion(r.error());
        }
        self.phase_ = Phase::ready;
        self.changed();
        completion(file);
      });
}

void MacOnlineUpdater::stop() {
  stopped_ = true;
  if (timer_) timer_->invalidate();
  transport_->invalidateAndCancel();
}

std::string MacOnlineUpdater::updateStatusText(bool english) const {
  UpdateStatusInputs in;
  in.phase = phase_;
  in.failure = failure_;
  in.release = release_ ? &*release_ : nullptr;
  in.downloaded = downloaded_;
  in.currentVersion = currentVersion_;
  in.autoCheckUpdates = defaults_->autoCheckUpdates();
  return quorvel::updater::updateStatusText(in, english);
}

}  // namespace quorvel::updater
