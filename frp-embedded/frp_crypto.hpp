// The control connection's encryption after the login: AES-128-CFB, the key PBKDF2-
// HMAC-SHA1 over the token (salt "frp", 64 rounds, 16 bytes), each direction starting
// with its own random 16-byte IV in clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/secret.hpp"

struct evp_cipher_ctx_st;

namespace quorvel::frp {

inline constexpr std::size_t kIvSize = 16;

kit::SecretBytes control_key(std::string_view token);

class CfbCipher {
 public:
  CfbCipher(const kit::SecretBytes& key, bool encrypt);
  ~CfbCipher();
  CfbCipher(const CfbCipher&) = delete;
  CfbCipher& operator=(const CfbCipher&) = delete;

  // Encrypting: the first call's output starts with a fresh random IV.
  // Decrypting: the first 16 input bytes (over as many calls as it takes) are the IV.
  // False when OpenSSL fails (no IV from the kernel, no cipher).
  bool update(std::string_view in, std::string& out);

 private:
  kit::SecretBytes key_;
  bool encrypt_;
  std::string iv_;
  evp_cipher_ctx_st* ctx_ = nullptr;
};

}  // namespace quorvel::frp
