#include "kit/secret.hpp"

#include <openssl/crypto.h>

namespace kit {

void wipe(void* p, std::size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still touch every byte, so the time tells only the lengths.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecretString::clear() noexcept {
  wipe(s_.data(), s_.capacity());
  s_.clear();
}

void SecretBytes::clear() noexcept {
  wipe(b_.data(), b_.capacity());
  b_.clear();
}

}  // namespace kit
