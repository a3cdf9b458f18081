#include "app/password_rules.hpp"

namespace quorvel {

bool passwordMeetsRules(const QString& password) {
  qsizetype scalars = 0;
  qsizetype utf8Bytes = 0;
  for (qsizetype i = 0; i < password.size(); ++i) {
    const char16_t c = password[i].unicode();
    if (c == 0) return false;
    if (QChar::isHighSurrogate(c)) {
      if (i + 1 >= password.size() || !QChar::isLowSurrogate(password[i + 1].unicode())) return false;
      ++i;
      utf8Bytes += 4;
    } else if (QChar::isLowSurrogate(c)) {
      return false;
    } else {
      utf8Bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
    ++scalars;
  }
  return scalars >= 6 && utf8Bytes <= 256;
}

}  // namespace quorvel
