// Making a release (never shipped with the application): sign a bundle with the release
// key, pack it into the ISO 9660 ".dmg" image that the updater checks, and describe the
// image in a feed manifest. The tests make their fixtures with the same functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/ed25519.hpp"
#include "kit/result.hpp"

namespace quorvel::release {

// Writes Contents/_CodeSignature/CodeResources and CodeSignature into `bundle`.
kit::Status signBundle(const std::filesystem::path& bundle, const kit::ed25519::SigningKey& key,
                             const std::string& identifier);

// Packs each of `entries` (a directory with everything below it, a file or a symbolic
// link) at the top of a new ISO 9660 image at `image`, modes and links kept.
kit::Status writeImage(const std::filesystem::path& image, const std::vector<std::filesystem::path>& entries);

// The feed manifest of a release whose installer is `image`, to be served at `url`.
kit::Result<std::string> manifestFor(const std::filesystem::path& image, const std::string& version,
                                     const std::string& url, const std::string& notes = {});

}  // namespace quorvel::release
