#include "app/password_generator.hpp"

#include <sys/random.h>

#include <QUuid>
#include <array>
#include <cerrno>

#include "kit/secret.hpp"

namespace quorvel {

RandomSource systemRandom() {
  return [](std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
      ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += std::size_t(n);
    }
    return true;
  };
}

std::string generateAccessPassword(const RandomSource& random) {
  std::array<std::uint8_t, kGeneratedPasswordLength> bytes{};
  std::string out;
  if (random(bytes)) {
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) out += kPasswordAlphabet[b % kPasswordAlphabet.size()];
  } else {
    out = QUuid::createUuid().toString(QUuid::Id128).toStdString();
  }
  kit::wipe(bytes.data(), bytes.size());
  return out;
}

}  // namespace quorvel
