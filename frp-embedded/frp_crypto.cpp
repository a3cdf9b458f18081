#include "frp_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quorvel::frp {

kit::SecretBytes control_key(std::string_view token) {
  kit::SecretBytes key(16);
  static const unsigned char salt[] = {'f', 'r', 'p'};
  PKCS5_PBKDF2_HMAC(token.data(), static_cast<int>(token.size()), salt, sizeof salt, 64, EVP_sha1(),
                    static_cast<int>(key.size()), key.data());
  return key;
}

CfbCipher::CfbCipher(const kit::SecretBytes& key, bool encrypt) : key_(key), encrypt_(encrypt) {}

CfbCipher::~CfbCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool CfbCipher::update(std::string_view in, std::string& out) {
  if (!ctx_) {
    if (encrypt_) {
      iv_.resize(kIvSize);
      if (RAND_bytes(reinterpret_cast<unsigned char*>(iv_.data()), kIvSize) != 1) return false;
      out += iv_;
    } else {
      std::size_t take = std::min(kIvSize - iv_.size(), in.size());
      iv_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (iv_.size() < kIvSize) return true;
    }
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key_.data(),
                                   reinterpret_cast<const unsigned char*>(iv_.data()), encrypt_ ? 1 : 0) != 1)
      return false;
  }
  if (in.empty()) return true;
  std::size_t old = out.size();
  out.resize(old + in.size());
  int n = 0;
  if (EVP_CipherUpdate(ctx_, reinterpret_cast<unsigned char*>(out.data() + old), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return false;
  out.resize(old + static_cast<std::size_t>(n));
  return true;
}

}  // namespace quorvel::frp
