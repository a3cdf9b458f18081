#include "auth_glue.hpp"

namespace lk {

bool password_acceptable(std::string_view p) {
  if (p.size() > 256 || p.find('\0') != std::string_view::npos) return false;
  std::size_t chars = 0;
  for (unsigned char c : p)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars >= 6;
}

kit::Result<std::shared_ptr<Auth>> make_auth(const std::string&, const kit::SecretString&, bool) {
  return std::shared_ptr<Auth>();  // the login state arrives with the login routes
}

}  // namespace lk
