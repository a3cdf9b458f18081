#include "updater/temp_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <cstring>

#include <openssl/rand.h>

namespace quorvel::updater {

std::filesystem::path userTemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return (dir && *dir) ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

std::optional<std::string> newUuidText() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

UpdateResult<TempDownload> createTempDownload() {
  const auto uuid = newUuidText();
  if (!uuid) return SystemError{SystemError::Source::file, EAGAIN, "no random bytes for a file name"};
  TempDownload t;
  t.path = userTemporaryDirectory() / ("quorvel-download-" + *uuid + ".dmg");
  t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (t.fd < 0) {
    const int e = errno;
    return SystemError{SystemError::Source::file, e, "cannot create " + t.path.string() + ": " + std::strerror(e)};
  }
  return t;
}

}  // namespace quorvel::updater
