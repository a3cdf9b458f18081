#include "token.hpp"

#include <openssl/rand.h>

#include <string>

namespace lk {

void hex_lower(const unsigned char* bytes, std::size_t n, char* out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
}

kit::Result<kit::SecretString> new_token() {
  kit::SecretBytes raw(kTokenBytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return kit::fail(kRandomUnavailable);
  // Written straight into the final buffer so no unwiped copy of the text is left behind.
  std::string text(kTokenChars, '0');
  hex_lower(raw.data(), raw.size(), text.data());
  return kit::SecretString(std::move(text));
}

bool is_token_text(std::string_view text) {
  if (text.size() != kTokenChars) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace lk
