#include "kit/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace kit::random {

bool fill(void* p, std::size_t n) {
  auto* out = static_cast<unsigned char*>(p);
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::uint32_t> uniform_below(std::uint32_t n) {
  // The largest multiple of n that fits 2^32: values at or above it would make the
  // smallest remainders more likely.
  const std::uint64_t limit = (std::uint64_t{1} << 32) / n * n;
  for (;;) {
    std::uint32_t v;
    if (!fill(&v, sizeof v)) return std::nullopt;
    if (v < limit) return v % n;
  }
}

std::optional<std::string> device_code() {
  auto v = uniform_below(900000);
  if (!v) return std::nullopt;
  return std::to_string(100000 + *v);
}

}  // namespace kit::random
