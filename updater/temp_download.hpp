// The file an installer download is written to: created exclusively, readable by the
// user only, in the user's temporary directory, so nobody can plant or read it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "updater/update_failure.hpp"

namespace quorvel::updater {

// $TMPDIR, or /tmp when it is unset or empty.
std::filesystem::path userTemporaryDirectory();

// A new random UUID in its standard text form: 36 characters, upper-case hexadecimal;
// nothing when the system has no randomness to give.
std::optional<std::string> newUuidText();

struct TempDownload {
  int fd = -1;
  std::filesystem::path path;
};

// Creates "quorvel-download-<UUID>.dmg" with O_CREAT|O_EXCL, mode 0600.
UpdateResult<TempDownload> createTempDownload();

}  // namespace quorvel::updater
