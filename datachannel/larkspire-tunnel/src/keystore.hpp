// The tunnel's device identity between runs: a device code, under which the signaling
// relay knows this host and which the share link carries, and the Ed25519 key that
// proves the device. Both are plain files in one directory ($HOME/.datachannel):
//   device.id   the code as decimal digits and a line feed (6 or 8 digits are read)
//   device.key  the raw 32-byte seed, mode 0600
//   device.pem  optional, never written: a PKCS#8 PEM key that recovers a lost seed
// The application shell reads device.id and the relay client imports all three, so
// their forms stay as they are.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kit/ed25519.hpp"
#include "kit/result.hpp"

namespace larkspire_tunnel {

struct DeviceKeys {
  std::string device_id;
  kit::ed25519::SigningKey signing_key;
};

// Shared by the start record, the main loop and the signaling task; usable from any thread.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored identity, made or repaired first where needed.
  virtual kit::Result<DeviceKeys> load_or_create() = 0;
  // A new device code, already stored.
  virtual kit::Result<std::string> rotate_id() = 0;
};

class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // $HOME/.datachannel; "." in place of a missing or non-UTF-8 HOME.
  static std::filesystem::path default_dir();

  kit::Result<DeviceKeys> load_or_create() override;
  kit::Result<std::string> rotate_id() override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Six digits, uniform in 100000..999999; fails only when the kernel gives no random bytes.
kit::Result<std::string> generate_device_code();

// The code and "\n", creating or truncating the file: the shell reads it as it stands.
kit::Status write_device_id(const std::filesystem::path& path, std::string_view code);

// Base64 of the Ed25519 SubjectPublicKeyInfo: the key's name at the relay.
std::string pubkey_b64(const kit::ed25519::PublicKey& key);

}  // namespace larkspire_tunnel
