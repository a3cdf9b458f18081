#include "kit/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kit::files {

namespace {

std::atomic<void (*)()> before_commit{nullptr};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string error_text(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

std::string ReadResult::describe(const std::filesystem::path& path) const {
  switch (status) {
    case Status::ok: return path.string();
    case Status::not_regular: return path.string() + ": not a regular file";
    case Status::too_large: return path.string() + ": file too large";
    default: return error_text(path, error);
  }
}

ReadResult read_regular(const std::filesystem::path& path, std::size_t limit, bool follow_symlinks) {
  ReadResult r;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_symlinks ? 0 : O_NOFOLLOW);
  Fd f{::open(path.c_str(), flags)};
  if (f.fd < 0) {
    r.error = errno;
    r.status = errno == ENOENT ? ReadResult::Status::missing
               : (errno == ELOOP && !follow_symlinks) ? ReadResult::Status::symlink
                                                      : ReadResult::Status::failed;
    return r;
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) {
    r.error = errno;
    r.status = ReadResult::Status::failed;
    return r;
  }
  r.mode = st.st_mode;
  r.size = st.st_size;
  if (!S_ISREG(st.st_mode)) {
    r.status = ReadResult::Status::not_regular;
    return r;
  }
  // One byte past the limit tells a file that is too long from one that is exactly full.
  SecretBytes buf(limit + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      r.status = ReadResult::Status::failed;
      return r;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    r.status = ReadResult::Status::too_large;
    return r;
  }
  r.bytes = SecretBytes(buf.data(), got);
  r.status = ReadResult::Status::ok;
  return r;
}

WriteResult write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  WriteResult r;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    r.status = WriteResult::Status::create_failed;
    r.error = errno;
    return r;
  }
  auto failed = [&](int e) {
    r.status = WriteResult::Status::write_failed;
    r.error = e;
    ::unlink(path.c_str());
    return r;
  };
  // The umask may have taken bits away; the caller asked for these exactly.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  if (int e = write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}); e != 0) {
    ::close(fd);
    return failed(e);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  if (::close(fd) != 0) return failed(errno);
  return r;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int commit(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto hook = before_commit.load()) hook();
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  auto dir = to.parent_path();
  int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    // Best effort: the data is already on disk; only the name may be lost in a crash.
    (void)::fsync(d);
    ::close(d);
  }
  return 0;
}

void set_before_commit(void (*hook)()) { before_commit.store(hook); }

}  // namespace kit::files
