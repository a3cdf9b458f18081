#include "app/app_updater.hpp"

#include <QCoreApplication>

#include "updater/installer_check.hpp"
#include "updater/qt_updater_loop.hpp"

namespace quorvel {

bool DefaultsUpdatePreferences::autoCheckUpdates() const { return defaults_.boolean("autoCheckUpdates"); }

bool DefaultsUpdatePreferences::autoDownloadUpdates() const { return defaults_.boolean("autoDownloadUpdates"); }

std::shared_ptr<updater::MacOnlineUpdater> makeAppUpdater(const std::string& version, const Defaults& defaults,
                                                          const UpdaterServices& services) {
  updater::MacOnlineUpdater::Config config;
  config.currentVersion = version;
  config.feeds = services.feeds ? *services.feeds : updater::builtInUpdateFeeds();
  config.defaults = std::make_shared<DefaultsUpdatePreferences>(defaults);
  // The application object, not a window or the delegate: it outlives every post that a
  // transport or file-queue completion may still make while the updater goes away.
  config.loop = std::make_shared<updater::QtUpdaterLoop>(QCoreApplication::instance());
  config.transport = std::make_unique<updater::MacUpdateTransport>(services.transport);
  config.verify = services.verify ? services.verify : updater::MacOnlineUpdater::Verify(updater::verifyInstaller);
  config.cache = services.cache.empty() ? updater::defaultUpdateCache() : services.cache;
  return updater::MacOnlineUpdater::create(std::move(config));
}

}  // namespace quorvel
