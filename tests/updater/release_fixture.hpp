// Release fixtures made at test time with the release tool's functions: a fresh Ed25519
// key per fixture (none is ever committed), an application bundle around a copy of a
// real executable of this machine, the signed bundle packed into an image, and the
// release record that describes the image.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/ed25519.hpp"
#include "kit/random.hpp"
#include "updater/installer_check.hpp"
#include "updater/release/release_image.hpp"

namespace quorvel::updater::test_support {

namespace fs = std::filesystem;

inline kit::ed25519::SigningKey newKey() {
  std::uint8_t seed[32];
  if (!kit::random::fill(seed, sizeof seed)) throw std::runtime_error("no randomness");
  return kit::ed25519::SigningKey::from_seed(seed).value();
}

inline CodeRequirement requirementOf(const kit::ed25519::SigningKey& key) {
  return CodeRequirement{kBundleIdentifier, key.public_key()};
}

inline void writeFile(const fs::path& p, const std::string& content, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, perms);
}

inline std::string infoPlist(const std::string& version, const std::string& identifier = kBundleIdentifier) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>Larkspire</string>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" + identifier + "</string>\n"
         "  <key>LSRequiresNativeExecution</key>\n  <true/>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n"
         "</dict>\n</plist>\n";
}

// An unsigned bundle: Info.plist, the executable (a copy of /bin/true), a resource, and a
// framework-style link inside the bundle.
inline fs::path makeBundle(const fs::path& at, const std::string& version) {
  writeFile(at / kInfoPlistPath, infoPlist(version));
  fs::create_directories(at / "Contents/MacOS");
  fs::copy_file("/bin/true", at / kExecutablePath);
  fs::permissions(at / kExecutablePath, fs::perms(0755));
  writeFile(at / "Contents/Resources/en.lproj/texts.json", "{\"hello\":\"world\"}");
  fs::create_directory_symlink("Resources/en.lproj", at / "Contents/CurrentTexts");
  return at;
}

inline MacUpdateRelease releaseOf(const fs::path& image, const std::string& version) {
  MacUpdateRelease r;
  r.version = version;
  r.url = "https://primary.updates.test/p2p/downloads/Quorvel-macOS-" + version + ".dmg";
  r.sha256 = fileSha256(image).value();
  r.bytes = static_cast<std::int64_t>(fs::file_size(image));
  return r;
}

// A signed bundle of `version` in `work`, packed alone into `image`.
inline MacUpdateRelease makeRelease(const fs::path& work, const fs::path& image, const std::string& version,
                                    const kit::ed25519::SigningKey& key) {
  const fs::path bundle = makeBundle(work / "Larkspire.app", version);
  if (auto r = release::signBundle(bundle, key, kBundleIdentifier); !r) throw std::runtime_error(r.error());
  if (auto r = release::writeImage(image, {bundle}); !r) throw std::runtime_error(r.error());
  return releaseOf(image, version);
}

}  // namespace quorvel::updater::test_support
