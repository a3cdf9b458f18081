// Ed25519 signing keys (RFC 8032) over OpenSSL: made from a raw 32-byte seed or read
// from a PKCS#8 PEM text (RFC 8410), and the public key's text form that the signaling
// relay and the control service both know a device by.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/result.hpp"
#include "kit/secret.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kit::ed25519 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

class SigningKey {
 public:
  // Fails only when `seed` is not 32 bytes or OpenSSL cannot make the key.
  static Result<SigningKey> from_seed(std::span<const std::uint8_t> seed);
  // A PEM "PRIVATE KEY" holding an Ed25519 key. An encrypted PEM fails rather than asking
  // for a password. The error is OpenSSL's text.
  static Result<SigningKey> from_pkcs8_pem(std::string_view pem);

  const SecretBytes& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }
  Result<Signature> sign(std::span<const std::uint8_t> message) const;
  Result<Signature> sign(std::string_view message) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }

 private:
  SigningKey() = default;
  static Result<SigningKey> from_pkey(std::shared_ptr<EVP_PKEY> pkey);
  SecretBytes seed_;
  PublicKey public_{};
  std::shared_ptr<EVP_PKEY> pkey_;  // immutable, so copies share it
};

// Standard Base64 of the 44-byte DER SubjectPublicKeyInfo: 30 2A 30 05 06 03 2B 65 70 03 21 00
// followed by the key; 60 characters.
std::string public_key_text(const PublicKey& key);

}  // namespace kit::ed25519
