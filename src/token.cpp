#include "token.hpp"

#include <openssl/rand.h>

#include "kit/secret.hpp"

namespace lk {

kit::Result<std::string> new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return kit::fail("系统随机数不可用");
  static const char hex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 15];
  }
  kit::wipe(bytes, sizeof bytes);
  return out;
}

}  // namespace lk
