#include "keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "kit/files.hpp"
#include "kit/log.hpp"
#include "kit/random.hpp"
#include "kit/utf8.hpp"
#include "log_targets.hpp"

namespace larkspire_tunnel {

namespace {

constexpr const char* kRandomUnavailable = "系统随机数不可用";
// The files hold a few dozen bytes; the cap only stops a runaway file from filling memory.
constexpr std::size_t kReadLimit = 1 << 20;

bool status_readable(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_device_code(std::string_view s) {
  if (s.size() != 6 && s.size() != 8) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

kit::Result<kit::ed25519::SigningKey> new_signing_key() {
  kit::SecretBytes seed(kit::ed25519::kSeedBytes);
  if (!kit::random::fill(seed.data(), seed.size())) return kit::fail(kRandomUnavailable);
  return kit::ed25519::SigningKey::from_seed(std::span(seed.data(), seed.size()));
}

// device.pem's key when it holds one, else a new key; then stored as device.key.
kit::Result<kit::ed25519::SigningKey> load_or_create_signing_key(const std::filesystem::path& dir) {
  std::optional<kit::Result<kit::ed25519::SigningKey>> key;
  auto pem = kit::files::read_regular(dir / "device.pem", kReadLimit, true);
  if (pem.ok() && kit::utf8::valid(pem.text())) {
    auto parsed = kit::ed25519::SigningKey::from_pkcs8_pem(pem.text());
    if (parsed) {
      LK_LOG_INFO(log_target::keystore, "已从 device.pem 导入设备密钥");
      key.emplace(std::move(parsed));
    } else {
      LK_LOG_WARN(log_target::keystore, "device.pem 解析失败({}),生成新密钥", parsed.error());
    }
  }
  if (!key) key.emplace(new_signing_key());
  if (!*key) return std::move(*key);

  // A fresh file every time: an old device.key.tmp may carry a wider mode, and the
  // data must be on disk before the rename, or a crash could leave an empty key that
  // the next start would silently replace with a new identity.
  auto tmp = dir / "device.key.tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return kit::fail(kit::files::error_text(tmp, errno));
  const auto& seed = (*key)->seed();
  auto w = kit::files::write_new_file(tmp, std::span(seed.data(), seed.size()), 0600);
  if (!w.ok()) return kit::fail(kit::files::error_text(tmp, w.error));
  if (int e = kit::files::commit(tmp, dir / "device.key"); e != 0)
    return kit::fail(kit::files::error_text(tmp, e));
  return std::move(*key);
}

kit::Result<std::string> new_stored_code(const std::filesystem::path& path) {
  auto code = generate_device_code();
  if (!code) return code;
  if (auto w = write_device_id(path, *code); !w) return kit::fail(w.error());
  return code;
}

kit::Result<std::string> read_or_replace_code(const std::filesystem::path& path) {
  if (!status_readable(path)) return new_stored_code(path);
  auto r = kit::files::read_regular(path, kReadLimit, true);
  if (!r.ok()) return kit::fail(r.describe(path));
  if (!kit::utf8::valid(r.text())) return kit::fail(path.string() + ": stream did not contain valid UTF-8");
  auto trimmed = kit::utf8::trim_white_space(r.text());
  // Left as it is, blanks and all: the shell trims when it reads.
  if (is_device_code(trimmed)) return std::string(trimmed);
  if (!trimmed.empty())
    LK_LOG_INFO(log_target::keystore, "旧版设备标识({}…)已弃用,自动换发 6 位数字设备码", kit::utf8::first_chars(trimmed, 8));
  return new_stored_code(path);
}

kit::Result<std::string> load_or_create_code(const std::filesystem::path& dir) {
  auto path = dir / "device.id";
  auto code = read_or_replace_code(path);
  if (!code) return code;
  // The file must be there when we return: the shell shows the code from it.
  if (!status_readable(path)) {
    if (auto w = write_device_id(path, *code); !w) return kit::fail(w.error());
  }
  return code;
}

}  // namespace

std::filesystem::path FileKeyStore::default_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && kit::utf8::valid(home)) ? std::filesystem::path(home) : ".";
  return base / ".datachannel";
}

kit::Result<DeviceKeys> FileKeyStore::load_or_create() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return kit::fail(dir_.string() + ": " + ec.message());

  // The key is settled before the code: a code failure leaves a written key on disk.
  std::optional<kit::ed25519::SigningKey> key;
  auto raw = kit::files::read_regular(dir_ / "device.key", kReadLimit, true);
  if (raw.ok() && raw.bytes.size() == kit::ed25519::kSeedBytes) {
    auto k = kit::ed25519::SigningKey::from_seed(std::span(raw.bytes.data(), raw.bytes.size()));
    if (!k) return kit::fail(k.error());
    key.emplace(std::move(*k));
  } else {
    if (raw.ok() || raw.status == kit::files::ReadResult::Status::too_large) {
      auto count = raw.ok() ? static_cast<long long>(raw.bytes.size()) : static_cast<long long>(raw.size);
      LK_LOG_WARN(log_target::keystore, "device.key 损坏({} 字节),尝试从 device.pem 恢复", count);
    }
    auto k = load_or_create_signing_key(dir_);
    if (!k) return kit::fail(k.error());
    key.emplace(std::move(*k));
  }

  auto code = load_or_create_code(dir_);
  if (!code) return kit::fail(code.error());
  return DeviceKeys{std::move(*code), std::move(*key)};
}

kit::Result<std::string> FileKeyStore::rotate_id() {
  auto code = generate_device_code();
  if (!code) return code;
  if (auto w = write_device_id(dir_ / "device.id", *code); !w) return kit::fail(w.error());
  LK_LOG_INFO(log_target::keystore, "设备码已被占用,已换发 {}", *code);
  return code;
}

kit::Result<std::string> generate_device_code() {
  auto code = kit::random::device_code();
  if (!code) return kit::fail(kRandomUnavailable);
  return std::move(*code);
}

kit::Status write_device_id(const std::filesystem::path& path, std::string_view code) {
  std::string text = std::string(code) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kit::fail(kit::files::error_text(path, errno));
  if (int e = kit::files::write_all(fd, text); e != 0) {
    ::close(fd);
    return kit::fail(kit::files::error_text(path, e));
  }
  if (::close(fd) != 0) return kit::fail(kit::files::error_text(path, errno));
  return kit::ok();
}

std::string pubkey_b64(const kit::ed25519::PublicKey& key) { return kit::ed25519::public_key_text(key); }

}  // namespace larkspire_tunnel
