#include "kit/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "kit/base64.hpp"

namespace kit::ed25519 {

namespace {

std::string openssl_error(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* p) { return {p, EVP_PKEY_free}; }

// Refuses every prompt: a password-protected key must fail, never wait on a terminal.
int no_password(char*, int, int, void*) { return 0; }

}  // namespace

Result<SigningKey> SigningKey::from_pkey(std::shared_ptr<EVP_PKEY> pkey) {
  SigningKey k;
  k.seed_ = SecretBytes(kSeedBytes);
  std::size_t n = kSeedBytes;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), k.seed_.data(), &n) != 1 || n != kSeedBytes)
    return fail(openssl_error("cannot read the Ed25519 seed"));
  n = kPublicKeyBytes;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), k.public_.data(), &n) != 1 || n != kPublicKeyBytes)
    return fail(openssl_error("cannot read the Ed25519 public key"));
  k.pkey_ = std::move(pkey);
  return k;
}

Result<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedBytes) return fail("an Ed25519 seed is 32 bytes");
  auto pkey = own(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return fail(openssl_error("cannot make an Ed25519 key"));
  return from_pkey(std::move(pkey));
}

Result<SigningKey> SigningKey::from_pkcs8_pem(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return fail(openssl_error("out of memory"));
  auto pkey = own(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  if (!pkey) return fail(openssl_error("no private key in the PEM text"));
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return fail("the PEM key is not an Ed25519 key");
  return from_pkey(std::move(pkey));
}

Result<Signature> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Signature sig{};
  std::size_t n = sig.size();
  // Ed25519 signs the message itself in one pass: no digest, no streaming.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != sig.size())
    return fail(openssl_error("Ed25519 signing failed"));
  return sig;
}

std::string public_key_text(const PublicKey& key) {
  static constexpr std::uint8_t kPrefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                               0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::array<std::uint8_t, sizeof kPrefix + kPublicKeyBytes> der{};
  std::copy(std::begin(kPrefix), std::end(kPrefix), der.begin());
  std::copy(key.begin(), key.end(), der.begin() + sizeof kPrefix);
  return base64::encode(der);
}

}  // namespace kit::ed25519
