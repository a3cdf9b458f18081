#include "updater/manifest.hpp"

#include <cctype>

#include "kit/json.hpp"
#include "updater/graphemes.hpp"
#include "updater/update_url.hpp"
#include "updater/update_version.hpp"

namespace quorvel::updater {

namespace {

using Case = MacUpdateFailure::Case;
using kit::json::Json;

struct Installer {
  std::string url;
  std::string sha256;
  std::int64_t bytes;
};

struct Manifest {
  std::int64_t schemaVersion;
  std::string product, platform, channel, variant, version;
  std::optional<std::string> notes;
  Installer installer;
};

// Keys not listed are ignored and a null optional key counts as absent, so the reader is
// never asked to `finish`. Throws kit::json::ReadError on a missing key or a wrong type.
Manifest readManifest(const Json& j) {
  kit::json::ObjectReader r(j, "manifest");
  Manifest m;
  m.schemaVersion = r.req<std::int64_t>("schemaVersion");
  m.product = r.req<std::string>("product");
  m.platform = r.req<std::string>("platform");
  m.channel = r.req<std::string>("channel");
  m.variant = r.req<std::string>("variant");
  m.version = r.req<std::string>("version");
  r.opt_nullable<std::string>("displayVersion");
  m.notes = r.opt_nullable<std::string>("notes");
  const Json installer = r.req<Json>("installer");
  kit::json::ObjectReader i(installer, "installer");
  m.installer.url = i.req<std::string>("url");
  m.installer.sha256 = i.req<std::string>("sha256");
  m.installer.bytes = i.req<std::int64_t>("bytes");
  return m;
}

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

UpdateResult<std::optional<MacUpdateRelease>> decodeManifest(std::string_view bytes, std::string_view feedURL,
                                                             std::string_view currentVersion,
                                                             const std::vector<std::string>& allowedHosts) {
  if (bytes.size() > kManifestLimit) return Case::tooLarge;
  const auto feed = validateUpdateURL(feedURL, UpdateURLKind::manifest, allowedHosts);
  if (!feed) return feed.error();
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);

  Manifest m;
  try {
    // A key given twice keeps its last value, as the platform's JSON readers do.
    const Json j = kit::json::parse(bytes, kit::json::Duplicates::last_wins);
    if (!j.is_object()) return Case::invalidManifest;
    m = readManifest(j);
  } catch (const kit::json::ReadError&) {
    return Case::invalidManifest;
  }

  if (m.schemaVersion != 1 || m.product != "Quorvel" || m.platform != "macos-arm64" || m.channel != "experimental" ||
      m.variant != "frp")
    return Case::wrongRelease;
  const auto offered = parseVersion(m.version);
  const auto current = parseVersion(currentVersion);
  if (!offered || !current) return Case::invalidVersion;
  if (!isNewerVersion(*offered, *current)) return std::optional<MacUpdateRelease>();

  const auto url = validateUpdateURL(m.installer.url, UpdateURLKind::installer, allowedHosts);
  if (!url) return url.error();
  if (updateURLHost(*url) != updateURLHost(*feed)) return Case::invalidURL;
  if (m.installer.bytes < 1 || m.installer.bytes > kInstallerLimit) return Case::invalidSize;
  if (!isHexDigest(m.installer.sha256)) return Case::invalidHash;

  MacUpdateRelease release;
  release.version = m.version;
  release.notes = m.notes ? firstGraphemes(*m.notes, kNotesLimit) : std::string();
  release.url = *url;
  for (char c : m.installer.sha256) release.sha256 += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  release.bytes = m.installer.bytes;
  return std::optional<MacUpdateRelease>(std::move(release));
}

}  // namespace quorvel::updater
