#include "updater/update_version.hpp"

namespace quorvel::updater {

UpdateResult<Version> parseVersion(std::string_view text) {
  Version v{0, 0, 0, 0};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part == v.size() || piece.empty()) return MacUpdateFailure::Case::invalidVersion;
    std::uint32_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return MacUpdateFailure::Case::invalidVersion;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked at every digit, so a long run of digits cannot wrap around.
      if (value > 65535) return MacUpdateFailure::Case::invalidVersion;
    }
    v[part++] = static_cast<std::uint16_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

bool isNewerVersion(const Version& candidate, const Version& reference) {
  for (std::size_t i = 0; i < candidate.size(); ++i)
    if (candidate[i] != reference[i]) return candidate[i] > reference[i];
  return false;
}

}  // namespace quorvel::updater
