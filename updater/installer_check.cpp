#include "updater/installer_check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "kit/files.hpp"
#include "updater/plist.hpp"
#include "updater/temp_download.hpp"

extern char** environ;

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using Case = MacUpdateFailure::Case;

constexpr std::size_t kReadSize = 1048576;
constexpr auto kPoll = std::chrono::milliseconds(50);

// Removes the unpacked image on every path out of the check.
class MountPoint {
 public:
  explicit MountPoint(fs::path p) : path_(std::move(p)) {}
  ~MountPoint() {
    std::error_code ec;
    fs::remove_all(path_, ec);  // never follows the links inside
  }
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::string sha256Hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

UpdateResult<std::string> fileSha256(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fileSystemError(file, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<unsigned char> buf(kReadSize);
  UpdateResult<std::string> out = SystemError{SystemError::Source::file, 0, "SHA-256 unavailable"};
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1) {
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out = fileSystemError(file, errno);
        break;
      }
      if (n == 0) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx.get(), md, &len) == 1) out = sha256Hex(md, len);
        break;
      }
      EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return out;
}

UpdateCheck verifyFile(const fs::path& file, const MacUpdateRelease& release) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return fileSystemError(file, errno);
  if (!S_ISREG(st.st_mode) || st.st_size != release.bytes) return Case::invalidSize;
  auto digest = fileSha256(file);
  if (!digest) return digest.error();
  if (*digest != release.sha256) return Case::hashMismatch;
  return std::monostate{};
}

UpdateCheck runTool(const fs::path& tool, const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  std::vector<std::string> storage;
  storage.push_back(tool.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fileSystemError(tool, err);

  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return fileSystemError(tool, errno);
    if (std::chrono::steady_clock::now() >= until) {
      // A tool that overran may ignore a polite signal; it must not outlive the check.
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Case::image;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::monostate{};
  return Case::image;
}

const fs::path& imageToolPath() {
  static const fs::path p = QUORVEL_IMAGE_TOOL;
  return p;
}

UpdateResult<CodeRequirement> designatedRequirement() {
  static constexpr std::string_view kKey = QUORVEL_UPDATE_SIGNING_KEY;
  CodeRequirement r;
  r.identifier = kBundleIdentifier;
  if (kKey.size() != r.key.size() * 2) return Case::invalidSignature;
  for (std::size_t i = 0; i < r.key.size(); ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(kKey[2 * i]), lo = nibble(kKey[2 * i + 1]);
    if (hi < 0 || lo < 0) return Case::invalidSignature;
    r.key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return r;
}

UpdateCheck checkInstallerImage(const fs::path& file, const MacUpdateRelease& release,
                                const CodeRequirement& requirement) {
  if (auto r = verifyFile(file, release); !r) return r;

  const auto uuid = newUuidText();
  if (!uuid) return SystemError{SystemError::Source::file, EAGAIN, "no randomness for the mount point"};
  const fs::path mountPath = userTemporaryDirectory() / ("quorvel-update-" + *uuid);
  // One new directory only: an existing one (or a planted link) fails instead of being used.
  if (mkdir(mountPath.c_str(), 0700) != 0) return fileSystemError(mountPath, errno);
  MountPoint mount(mountPath);

  if (auto r = runTool(imageToolPath(), {"extract", file.string(), mountPath.string()}); !r) return r;

  std::error_code ec;
  std::vector<fs::path> apps;
  for (fs::directory_iterator it(mountPath, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".app") apps.push_back(it->path());
  if (ec) return fileSystemError(mountPath, ec.value());
  if (apps.size() != 1) return Case::wrongApplication;
  const fs::path& bundle = apps.front();

  struct stat st {};
  if (lstat(bundle.c_str(), &st) != 0) return fileSystemError(bundle, errno);
  if (S_ISLNK(st.st_mode)) return Case::wrongApplication;

  const auto info = kit::files::read_regular(bundle / kInfoPlistPath, 1 << 20, false);
  if (!info.ok()) return Case::wrongApplication;
  const auto plist = readPlistStrings(info.text());
  if (!plist) return Case::wrongApplication;
  auto is = [&](const char* key, const std::string& want) {
    auto it = plist->find(key);
    return it != plist->end() && it->second == want;
  };
  if (!is("CFBundleIdentifier", kBundleIdentifier) || !is("CFBundleShortVersionString", release.version) ||
      !is("CFBundleExecutable", kExecutableName))
    return Case::wrongApplication;

  if (auto r = checkCodeSignature(bundle, requirement); !r) return r;
  if (auto r = runTool(imageToolPath(), {"verify-arch", (bundle / kExecutablePath).string()}); !r) return r;
  return std::monostate{};
}

UpdateCheck verifyInstaller(const fs::path& file, const MacUpdateRelease& release) {
  auto requirement = designatedRequirement();
  if (!requirement) return requirement.error();
  return checkInstallerImage(file, release, *requirement);
}

}  // namespace quorvel::updater
