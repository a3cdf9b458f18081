#include "identity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "kit/base64.hpp"
#include "kit/files.hpp"
#include "kit/json.hpp"
#include "kit/log.hpp"
#include "kit/random.hpp"
#include "kit/secret.hpp"
#include "kit/utf8.hpp"

namespace frp_client {

namespace {

using kit::files::ReadResult;
using Status = ReadResult::Status;

constexpr std::string_view kTarget = "quorvel_frp::identity";
constexpr const char* kRandomUnavailable = "系统随机数不可用";
constexpr const char* kUnsafeFile = "设备身份文件权限不安全，需要仅当前用户可读写";
// Code and public-key files are a line each; the cap keeps a runaway file out of memory.
constexpr std::size_t kSmallFileLimit = 4096;

// The user sees the fixed text; the log keeps what the system said.
kit::Error failure(const char* text, const std::string& detail) {
  LK_LOG_WARN(kTarget, "{}: {}", text, detail);
  return kit::fail(text);
}

bool is_device_number(std::string_view s) {
  if (s.size() != 6 && s.size() != 8) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Anything but a plain absence counts as present, so a file we cannot even look at
// stops the import instead of letting it make a new identity.
bool present(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// The trimmed text of a small file, or nothing when its content is not text.
std::optional<std::string> trimmed_text(const ReadResult& r) {
  if (!r.ok() || !kit::utf8::valid(r.text())) return std::nullopt;
  return std::string(kit::utf8::trim_white_space(r.text()));
}

kit::Result<kit::ed25519::SigningKey> key_from_seed(std::span<const std::uint8_t> seed) {
  auto k = kit::ed25519::SigningKey::from_seed(seed);
  if (!k) return failure("设备私钥无效", k.error());
  return k;
}

kit::Result<kit::ed25519::SigningKey> legacy_key(const std::filesystem::path& dir, bool has_key) {
  if (has_key) {
    auto path = dir / "device.key";
    auto r = kit::files::read_regular(path, kit::ed25519::kSeedBytes, false);
    if (r.status == Status::too_large || (r.ok() && r.bytes.size() != kit::ed25519::kSeedBytes))
      return kit::fail("旧设备密钥损坏，不会生成替代密钥");
    if (!r.ok()) return failure("无法读取旧设备密钥", r.describe(path));
    return key_from_seed(std::span(r.bytes.data(), r.bytes.size()));
  }
  auto path = dir / "device.pem";
  auto r = kit::files::read_regular(path, kIdentityFileLimit, false);
  if (r.status == Status::too_large) return kit::fail("旧设备密钥文件过大");
  if (!r.ok()) return failure("无法读取旧设备身份", r.describe(path));
  if (!kit::utf8::valid(r.text())) return failure("无法读取旧设备身份", path.string() + ": not UTF-8 text");
  auto k = kit::ed25519::SigningKey::from_pkcs8_pem(r.text());
  if (!k) return failure("旧设备 PEM 无效，不会生成替代密钥", k.error());
  return k;
}

kit::Result<std::string> legacy_number(const std::filesystem::path& dir) {
  for (const char* name : {"device.id", "numeric-code"}) {
    auto path = dir / name;
    auto r = kit::files::read_regular(path, kSmallFileLimit, false);
    if (r.status == Status::missing) continue;
    // Too long to hold a code after trimming: other content, passed over like any.
    if (r.status == Status::too_large) continue;
    if (!r.ok()) return failure("无法读取旧设备码", r.describe(path));
    auto text = trimmed_text(r);
    if (text && is_device_number(*text)) return std::move(*text);
  }
  return kit::fail("旧身份没有可用的 6/8 位设备码，不能静默换号");
}

kit::Status check_legacy_public_key(const std::filesystem::path& dir, const kit::ed25519::SigningKey& key) {
  auto path = dir / "device.pub";
  auto r = kit::files::read_regular(path, kSmallFileLimit, false);
  if (r.status == Status::missing) return kit::ok();
  if (r.status == Status::too_large) return kit::fail("旧设备公私钥不匹配");
  if (!r.ok()) return failure("无法读取旧设备公钥", r.describe(path));
  auto text = trimmed_text(r);
  if (!text) return failure("无法读取旧设备公钥", path.string() + ": not UTF-8 text");
  if (*text != kit::ed25519::public_key_text(key.public_key())) return kit::fail("旧设备公私钥不匹配");
  return kit::ok();
}

struct LoadedRecord {
  std::string device_id;
  kit::ed25519::SigningKey key;
  bool registered;
};

// identity.json's bytes as a record: exactly the four members, each of its type.
kit::Result<LoadedRecord> parse_record(std::string_view text) {
  constexpr const char* kCorrupt = "设备身份损坏，不会自动更换身份";
  auto j = kit::json::try_parse(text);
  if (!j || !j->is_object() || j->size() != 4) return kit::fail(kCorrupt);
  auto find = [&](const char* key) -> kit::json::Json* {
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
  };
  auto* schema = find("schema");
  auto* id = find("deviceId");
  auto* seed = find("seed");
  auto* registered = find("registered");
  // The parsed seed text is key material: wiped whatever the outcome.
  struct Wipe {
    kit::json::Json* seed;
    ~Wipe() {
      if (seed && seed->is_string()) {
        auto& s = seed->get_ref<std::string&>();
        kit::wipe(s.data(), s.capacity());
      }
    }
  } wipe{seed};
  if (!schema || !id || !seed || !registered || !schema->is_number() || !id->is_string() ||
      !seed->is_string() || !registered->is_boolean())
    return kit::fail(kCorrupt);
  if (kit::json::as_integer<std::int64_t>(*schema) != 1 || !is_device_number(id->get_ref<const std::string&>()))
    return kit::fail("设备身份格式无效");
  auto bytes = kit::base64::decode(seed->get_ref<const std::string&>());
  if (!bytes) return kit::fail("设备私钥无效");
  kit::SecretBytes raw(bytes->data(), bytes->size());
  kit::wipe(bytes->data(), bytes->size());
  if (raw.size() != kit::ed25519::kSeedBytes) return kit::fail("设备私钥长度无效");
  auto key = key_from_seed(std::span(raw.data(), raw.size()));
  if (!key) return kit::fail(key.error());
  return LoadedRecord{id->get<std::string>(), std::move(*key), registered->get<bool>()};
}

// The open identity.lock, closed (and so unlocked) when dropped unless released.
struct LockFd {
  int fd = -1;
  ~LockFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

DeviceIdentity::DeviceIdentity(std::string id, kit::ed25519::SigningKey key, std::filesystem::path path,
                               int lock_fd, bool registered)
    : device_id_(std::move(id)),
      key_(std::move(key)),
      public_key_(kit::ed25519::public_key_text(key_.public_key())),
      path_(std::move(path)),
      lock_fd_(lock_fd),
      registered_(registered) {}

DeviceIdentity::DeviceIdentity(DeviceIdentity&& o) noexcept
    : device_id_(std::move(o.device_id_)),
      key_(std::move(o.key_)),
      public_key_(std::move(o.public_key_)),
      path_(std::move(o.path_)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      registered_(o.registered_) {}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& o) noexcept {
  if (this != &o) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    device_id_ = std::move(o.device_id_);
    key_ = std::move(o.key_);
    public_key_ = std::move(o.public_key_);
    path_ = std::move(o.path_);
    lock_fd_ = std::exchange(o.lock_fd_, -1);
    registered_ = o.registered_;
  }
  return *this;
}

DeviceIdentity::~DeviceIdentity() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

kit::Result<DeviceIdentity> DeviceIdentity::load_or_create(const std::filesystem::path& identity_dir,
                                                           const std::optional<std::filesystem::path>& legacy_dir) {
  std::error_code ec;
  std::filesystem::create_directories(identity_dir, ec);
  if (ec) return failure("无法创建设备身份目录", identity_dir.string() + ": " + ec.message());

  auto lock_path = identity_dir / "identity.lock";
  LockFd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)};
  if (lock.fd < 0) return failure("无法打开设备身份锁", kit::files::error_text(lock_path, errno));
  struct stat lst{};
  if (::fstat(lock.fd, &lst) != 0 || !S_ISREG(lst.st_mode))
    return failure("无法打开设备身份锁", lock_path.string() + ": not a regular file");
  // flock, not fcntl: its lock belongs to the open file, so a second open in this same
  // process conflicts too, and closing an unrelated descriptor never drops it.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return kit::fail("设备身份已被其他 FRP 实例使用");
    return failure("无法打开设备身份锁", kit::files::error_text(lock_path, errno));
  }

  auto path = identity_dir / "identity.json";
  auto r = kit::files::read_regular(path, kIdentityFileLimit, false);
  if (r.status != Status::missing) {
    if (r.status == Status::symlink || r.status == Status::not_regular) return kit::fail(kUnsafeFile);
    if (r.mode != 0 && (r.mode & 077) != 0) return kit::fail(kUnsafeFile);
    if (r.status == Status::failed && r.mode == 0) {
      // The open itself failed. Without read permission the mode still tells an unsafe
      // file from an unreadable one.
      struct stat st{};
      if (r.error == EACCES && ::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return kit::fail(kUnsafeFile);
        return failure("无法读取设备身份", r.describe(path));
      }
      return failure("无法读取设备身份权限", r.describe(path));
    }
    if (r.status == Status::failed) return failure("无法读取设备身份", r.describe(path));
    if (r.status == Status::too_large) return kit::fail("设备身份文件过大");
    auto rec = parse_record(r.text());
    if (!rec) return kit::fail(rec.error());
    // Loaded as stored; nothing is rewritten.
    return DeviceIdentity(std::move(rec->device_id), std::move(rec->key), path, lock.release(), rec->registered);
  }

  std::optional<DeviceIdentity> made;
  if (legacy_dir) {
    auto imported = import_legacy(*legacy_dir);
    if (!imported) return kit::fail(imported.error());
    if (*imported) {
      // Registered: its number is known to users, so a taken number must never be
      // answered by a new one.
      made.emplace(DeviceIdentity(std::move((*imported)->device_id), std::move((*imported)->key), path,
                                  lock.release(), true));
    }
  }
  if (!made) {
    kit::SecretBytes seed(kit::ed25519::kSeedBytes);
    if (!kit::random::fill(seed.data(), seed.size())) return kit::fail(kRandomUnavailable);
    auto key = key_from_seed(std::span(seed.data(), seed.size()));
    if (!key) return kit::fail(key.error());
    auto id = random_device_id();
    if (!id) return kit::fail(id.error());
    made.emplace(DeviceIdentity(std::move(*id), std::move(*key), path, lock.release(), false));
  }
  if (auto saved = save_record(*made); !saved) return kit::fail(saved.error());
  return std::move(*made);
}

kit::Result<std::string> DeviceIdentity::sign(std::span<const std::uint8_t> message) const {
  auto sig = key_.sign(message);
  if (!sig) return kit::fail(sig.error());
  return kit::base64::encode(*sig);
}

kit::Status DeviceIdentity::rotate_unregistered_id() {
  if (registered_) return kit::fail("已注册设备不能自动换号");
  auto id = random_device_id();
  if (!id) return kit::fail(id.error());
  std::string previous = std::exchange(device_id_, std::move(*id));
  if (auto saved = save_record(*this); !saved) {
    device_id_ = std::move(previous);
    return saved;
  }
  return kit::ok();
}

kit::Status DeviceIdentity::confirm() {
  if (registered_) return kit::ok();
  registered_ = true;
  if (auto saved = save_record(*this); !saved) {
    registered_ = false;
    return saved;
  }
  return kit::ok();
}

kit::Result<std::string> random_device_id() {
  auto code = kit::random::device_code();
  if (!code) return kit::fail(kRandomUnavailable);
  return std::move(*code);
}

kit::Status save_record(const DeviceIdentity& identity) {
  const auto& seed = identity.key_.seed();
  // Written by hand: the members keep this order, and every value is digits, Base64 or
  // a literal, so nothing needs escaping.
  kit::SecretString text;
  {
    std::string s;
    s.reserve(96);
    s += R"({"schema":1,"deviceId":")";
    s += identity.device_id_;
    s += R"(","seed":")";
    kit::base64::encode_into(s, std::span(seed.data(), seed.size()));
    s += R"(","registered":)";
    s += identity.registered_ ? "true" : "false";
    s += "}";
    text = kit::SecretString(std::move(s));
  }

  std::uint64_t suffix = 0;
  if (!kit::random::fill(&suffix, sizeof suffix)) return kit::fail("无法创建设备身份文件");
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(suffix));
  auto tmp = identity.path_;
  tmp.replace_extension(std::string("tmp-") + hex);

  auto w = kit::files::write_new_file(tmp, text.view(), 0600);
  if (w.status == kit::files::WriteResult::Status::create_failed)
    return failure("无法创建设备身份文件", kit::files::error_text(tmp, w.error));
  if (!w.ok()) return failure("无法保存设备身份", kit::files::error_text(tmp, w.error));
  if (int e = kit::files::commit(tmp, identity.path_); e != 0) {
    ::unlink(tmp.c_str());
    return failure("无法提交设备身份文件", kit::files::error_text(identity.path_, e));
  }
  return kit::ok();
}

kit::Result<std::optional<LegacyIdentity>> import_legacy(const std::filesystem::path& legacy_dir) {
  bool has_key = present(legacy_dir / "device.key");
  bool has_pem = present(legacy_dir / "device.pem");
  if (!has_key && !has_pem) {
    if (present(legacy_dir / "device.id") || present(legacy_dir / "numeric-code"))
      return kit::fail("发现旧设备码但未找到私钥；请恢复原设备身份");
    return std::optional<LegacyIdentity>{};
  }
  auto key = legacy_key(legacy_dir, has_key);
  if (!key) return kit::fail(key.error());
  auto number = legacy_number(legacy_dir);
  if (!number) return kit::fail(number.error());
  if (auto pub = check_legacy_public_key(legacy_dir, *key); !pub) return kit::fail(pub.error());
  return std::optional<LegacyIdentity>(LegacyIdentity{std::move(*number), std::move(*key)});
}

}  // namespace frp_client
