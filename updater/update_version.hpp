// Release version numbers: one to four parts of ASCII digits separated by ".", each at
// most 65,535; missing parts are zero, so 1.2 and 1.2.0.0 are the same version.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "updater/update_failure.hpp"

namespace quorvel::updater {

using Version = std::array<std::uint16_t, 4>;

// Fails with `invalidVersion`.
UpdateResult<Version> parseVersion(std::string_view text);

// True when `candidate` is newer than `reference`.
bool isNewerVersion(const Version& candidate, const Version& reference);

}  // namespace quorvel::updater
