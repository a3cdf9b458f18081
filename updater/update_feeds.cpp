#include "updater/update_feeds.hpp"

namespace quorvel::updater {

const std::string& primaryFeedURL() {
  static const std::string url = QUORVEL_UPDATE_PRIMARY_FEED;
  return url;
}

const std::string& legacyFeedURL() {
  static const std::string url = QUORVEL_UPDATE_MIRROR_FEED;
  return url;
}

UpdateFeeds builtInUpdateFeeds() {
  return UpdateFeeds{{primaryFeedURL(), legacyFeedURL()}, {QUORVEL_UPDATE_PRIMARY_HOST, QUORVEL_UPDATE_MIRROR_HOST}};
}

}  // namespace quorvel::updater
