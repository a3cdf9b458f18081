// Careful file work for the device identities: reads that cannot hang on a FIFO or run
// off into /dev/zero, and writes that reach the disk before a rename makes them current.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kit/secret.hpp"

namespace kit::files {

struct ReadResult {
  enum class Status { ok, missing, symlink, not_regular, too_large, failed };
  Status status = Status::failed;
  int error = 0;    // errno for missing, symlink and failed
  mode_t mode = 0;  // of the opened file (fstat), once it is open
  off_t size = 0;   // likewise
  SecretBytes bytes;  // the content, when ok (wiped when dropped: it may be a key)

  bool ok() const { return status == Status::ok; }
  std::string_view text() const { return bytes.view(); }
  // "<path>: <reason>", for error texts and logs.
  std::string describe(const std::filesystem::path& path) const;
};

// Opens without blocking (a FIFO opens at once and is refused), optionally without
// following a final symbolic link, requires a regular file by fstat on the opened
// descriptor, and reads at most `limit` + 1 bytes: more is `too_large`.
ReadResult read_regular(const std::filesystem::path& path, std::size_t limit, bool follow_symlinks);

struct WriteResult {
  enum class Status { ok, create_failed, write_failed };
  Status status = Status::ok;
  int error = 0;
  bool ok() const { return status == Status::ok; }
};

// Creates `path` exclusively (O_EXCL: never through a link or into an old file's mode),
// with exactly `mode`, writes `bytes`, forces them to storage and closes it. On a failed
// write the file is removed.
WriteResult write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode);
inline WriteResult write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_new_file(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

// Writes all of `bytes` to `fd`, going on after short writes and signals; 0 or the errno.
int write_all(int fd, std::string_view bytes);

// Renames `from` over `to`, then syncs the directory so the new name survives a crash.
// Returns 0 or the rename's errno.
int commit(const std::filesystem::path& from, const std::filesystem::path& to);

// Test seam: called by `commit` just before the rename (a test kills its process there).
void set_before_commit(void (*hook)());

// "<path>: <strerror(error)>".
std::string error_text(const std::filesystem::path& path, int error);

}  // namespace kit::files
