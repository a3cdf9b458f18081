// The online updater as the application builds it: the build's feeds, the HTTPS
// transport, the installer check against the running application's signature, the cache
// under $XDG_CACHE_HOME, the two preferences read from the user defaults, all on the Qt
// main thread. Tests replace the feeds, the transport's trust and routing, the check and
// the cache, never the updater itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/defaults.hpp"
#include "updater/online_updater.hpp"

namespace quorvel {

struct UpdaterServices {
  std::optional<updater::UpdateFeeds> feeds;  // none: the build's primary and mirror feeds
  updater::UpdateTransportSeam transport;     // empty: the system's trust, real addresses
  updater::MacOnlineUpdater::Verify verify;   // empty: verifyInstaller
  std::filesystem::path cache;                // empty: defaultUpdateCache()
};

// "autoCheckUpdates" and "autoDownloadUpdates" as the user defaults hold them at the
// moment they are read. `defaults` must outlive the preferences.
class DefaultsUpdatePreferences final : public updater::UpdatePreferences {
 public:
  explicit DefaultsUpdatePreferences(const Defaults& defaults) : defaults_(defaults) {}
  bool autoCheckUpdates() const override;
  bool autoDownloadUpdates() const override;

 private:
  const Defaults& defaults_;
};

// The updater of `version`, posting its work to the application object's thread (which
// must be the calling one). `defaults` must outlive it.
std::shared_ptr<updater::MacOnlineUpdater> makeAppUpdater(const std::string& version, const Defaults& defaults,
                                                          const UpdaterServices& services);

}  // namespace quorvel
