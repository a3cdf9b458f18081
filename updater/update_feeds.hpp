// Where the updater looks for releases: the primary feed, then the mirror, and the two
// hosts that every manifest and installer address must name. The built-in values are
// settings of the build (CMake cache variables), never user settings; tests pass their
// own through the updater's constructor.
#pragma once

#include <string>
#include <vector>

namespace quorvel::updater {

struct UpdateFeeds {
  std::vector<std::string> feeds;  // in order of preference
  std::vector<std::string> hosts;  // the allowed update hosts
};

const std::string& primaryFeedURL();
const std::string& legacyFeedURL();  // the mirror
// Both feeds and the allowed hosts of this build.
UpdateFeeds builtInUpdateFeeds();

}  // namespace quorvel::updater
