// The release manifest that a feed returns, and the release that a newer one describes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/update_failure.hpp"

namespace quorvel::updater {

struct MacUpdateRelease {
  std::string version;  // the manifest's "version", exactly as written
  std::string notes;    // at most 2,000 grapheme clusters; empty when absent
  std::string url;      // the installer address, validated
  std::string sha256;   // 64 lower-case hexadecimal digits
  std::int64_t bytes = 0;  // the installer's exact size, 1 to 2,147,483,648
  friend bool operator==(const MacUpdateRelease&, const MacUpdateRelease&) = default;
};

inline constexpr std::size_t kManifestLimit = 262144;
inline constexpr std::size_t kNotesLimit = 2000;
inline constexpr std::int64_t kInstallerLimit = 2147483648;

// The release when the manifest in `bytes`, received from `feedURL`, describes a version
// newer than `currentVersion`; nothing when it describes the same or an older one.
UpdateResult<std::optional<MacUpdateRelease>> decodeManifest(std::string_view bytes, std::string_view feedURL,
                                                             std::string_view currentVersion,
                                                             const std::vector<std::string>& allowedHosts);

}  // namespace quorvel::updater
