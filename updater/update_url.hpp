// The rule every update address must satisfy before anything is requested from it:
// https on one of the allowed hosts, port 443, nothing but a plain path of exactly the
// expected folder and file type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/update_failure.hpp"

namespace quorvel::updater {

enum class UpdateURLKind { manifest, installer };

// The URL formed from the checked components, or `invalidURL`.
UpdateResult<std::string> validateUpdateURL(std::string_view text, UpdateURLKind kind,
                                            const std::vector<std::string>& allowedHosts);

// The host of an address that passed `validateUpdateURL`.
std::string_view updateURLHost(std::string_view validated);

}  // namespace quorvel::updater
