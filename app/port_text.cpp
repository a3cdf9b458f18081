#include "app/port_text.hpp"

#include <limits>

namespace quorvel {

std::optional<long long> parseDecimalInteger(const QString& text) {
  const QString t = text.trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i >= t.size()) return std::nullopt;
  long long value = 0;
  for (; i < t.size(); ++i) {
    const QChar c = t[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c.unicode() - '0';
    if (value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::optional<int> parsePort(const QString& text) {
  auto n = parseDecimalInteger(text);
  if (!n || *n < 1024 || *n > 65535) return std::nullopt;
  return int(*n);
}

}  // namespace quorvel
