// The relay client's device identity towards the control service: an Ed25519 key made
// from a 32-byte seed and a device number of 6 or 8 digits, kept in "identity.json" of
// its own directory and guarded by an exclusive flock on "identity.lock" so that one
// relay client of the machine uses it at a time. A first start imports the peer-to-peer
// tunnel's key store (device.key or device.pem, device.id or numeric-code, device.pub),
// so a host keeps the number its users know; the store never silently replaces an
// identity that exists in any form.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/ed25519.hpp"
#include "kit/result.hpp"

namespace frp_client {

inline constexpr std::size_t kIdentityFileLimit = 16384;

class DeviceIdentity {
 public:
  static kit::Result<DeviceIdentity> load_or_create(const std::filesystem::path& identity_dir,
                                                    const std::optional<std::filesystem::path>& legacy_dir);

  DeviceIdentity(DeviceIdentity&& o) noexcept;
  DeviceIdentity& operator=(DeviceIdentity&& o) noexcept;
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;
  ~DeviceIdentity();  // closes identity.lock, which releases the lock

  const std::string& id() const { return device_id_; }
  // Base64 of the SubjectPublicKeyInfo (60 characters).
  const std::string& public_key() const { return public_key_; }
  // The Ed25519 signature of `message` in standard Base64 (88 characters).
  kit::Result<std::string> sign(std::span<const std::uint8_t> message) const;
  kit::Result<std::string> sign(std::string_view message) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }
  bool registered() const { return registered_; }
  const kit::ed25519::SigningKey& signing_key() const { return key_; }
  const std::filesystem::path& path() const { return path_; }

  // A new random number for an identity the control service has never granted a lease;
  // the old number stays when the save fails.
  kit::Status rotate_unregistered_id();
  // Marks the identity registered (after its first lease) and saves it; on a failed save
  // it is unregistered again.
  kit::Status confirm();

 private:
  DeviceIdentity(std::string id, kit::ed25519::SigningKey key, std::filesystem::path path, int lock_fd,
                 bool registered);
  friend kit::Status save_record(const DeviceIdentity& identity);

  std::string device_id_;
  kit::ed25519::SigningKey key_;
  std::string public_key_;
  std::filesystem::path path_;
  int lock_fd_ = -1;
  bool registered_ = false;
};

// What the peer-to-peer tunnel's key store holds.
struct LegacyIdentity {
  std::string device_id;
  kit::ed25519::SigningKey key;
};

// Uniform in 100000..999999 as six digits; "系统随机数不可用" without random bytes.
kit::Result<std::string> random_device_id();

// Writes identity.json through a new 0600 temporary file, forced to disk, renamed over it.
kit::Status save_record(const DeviceIdentity& identity);

// The older identity in `legacy_dir`, nothing when there is none, or an error when only
// part of one is there.
kit::Result<std::optional<LegacyIdentity>> import_legacy(const std::filesystem::path& legacy_dir);

}  // namespace frp_client
