#include "updater/update_url.hpp"

#include <algorithm>

#include "kit/url_parts.hpp"

namespace quorvel::updater {

namespace {

constexpr std::string_view kManifestFolder = "/updates/macos-arm64/";
constexpr std::string_view kInstallerPrefix = "/p2p/downloads/Quorvel-macOS-";

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Components between "/" separators, the leading "/" counted as one. Empty components
// between two slashes count too, so "a//b" cannot pass for a shallower path.
std::size_t pathComponents(std::string_view path) {
  if (path.empty()) return 0;
  std::size_t n = path[0] == '/' ? 1 : 0;
  std::size_t start = path[0] == '/' ? 1 : 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      if (start < path.size()) ++n;
      break;
    }
    ++n;
    start = slash + 1;
  }
  return n;
}

bool hasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

UpdateResult<std::string> validateUpdateURL(std::string_view text, UpdateURLKind kind,
                                            const std::vector<std::string>& allowedHosts) {
  const MacUpdateFailure bad = MacUpdateFailure::Case::invalidURL;
  if (text.size() > 2047) return bad;
  // Every non-ASCII byte is refused here: the splitter would refuse it anyway, and that
  // covers the Unicode whitespace outside ASCII.
  for (char c : text)
    if (isAsciiSpace(c) || static_cast<unsigned char>(c) >= 0x80) return bad;
  const auto parts = kit::splitUrl(text);
  if (!parts || !parts->hasAuthority) return bad;
  if (parts->scheme != "https") return bad;
  if (parts->host.empty() || std::find(allowedHosts.begin(), allowedHosts.end(), parts->host) == allowedHosts.end())
    return bad;
  if (parts->port && *parts->port != "443") return bad;
  if (parts->userInfo || parts->query || parts->fragment) return bad;
  const std::string& path = parts->path;
  if (path.find('%') != std::string::npos) return bad;
  if (hasDotDot(path)) return bad;
  const bool installer = kind == UpdateURLKind::installer;
  const std::string_view prefix = installer ? kInstallerPrefix : kManifestFolder;
  const std::string_view suffix = installer ? std::string_view(".dmg") : std::string_view(".json");
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return bad;
  if (pathComponents(path) != 4) return bad;
  std::string url = "https://" + parts->host;
  if (parts->port) url += ":" + *parts->port;
  url += path;
  return url;
}

std::string_view updateURLHost(std::string_view validated) {
  std::string_view rest = validated.substr(validated.find("://") + 3);
  return rest.substr(0, std::min(rest.find(':'), rest.find('/')));
}

}  // namespace quorvel::updater
