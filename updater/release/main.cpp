// quorvel-release KEY.pem BUNDLE.app IMAGE.dmg URL
// Signs the bundle with the Ed25519 release key (PKCS#8 PEM), packs it into the image and
// prints the feed manifest for an installer served at URL. The version is the bundle's
// CFBundleShortVersionString.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "kit/files.hpp"
#include "updater/installer_check.hpp"
#include "updater/plist.hpp"
#include "updater/release/release_image.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace quorvel;
  if (argc != 5) {
    std::fprintf(stderr, "usage: quorvel-release KEY.pem BUNDLE.app IMAGE.dmg URL\n");
    return 2;
  }
  const auto pem = kit::files::read_regular(argv[1], 65536, true);
  if (!pem.ok()) return std::fprintf(stderr, "%s\n", pem.describe(argv[1]).c_str()), 1;
  auto key = kit::ed25519::SigningKey::from_pkcs8_pem(pem.text());
  if (!key) return std::fprintf(stderr, "%s: %s\n", argv[1], key.error().c_str()), 1;
  const fs::path bundle = argv[2];
  const auto info = kit::files::read_regular(bundle / updater::kInfoPlistPath, 1 << 20, false);
  const auto plist = info.ok() ? updater::readPlistStrings(info.text()) : std::nullopt;
  if (!plist || !plist->contains("CFBundleShortVersionString"))
    return std::fprintf(stderr, "%s: no CFBundleShortVersionString\n", argv[2]), 1;
  if (auto r = release::signBundle(bundle, *key, updater::kBundleIdentifier); !r)
    return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  if (auto r = release::writeImage(argv[3], {bundle}); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  auto manifest = release::manifestFor(argv[3], plist->at("CFBundleShortVersionString"), argv[4]);
  if (!manifest) return std::fprintf(stderr, "%s\n", manifest.error().c_str()), 1;
  std::cout << *manifest << "\n";
  std::fprintf(stderr, "public key (QUORVEL_UPDATE_SIGNING_KEY): ");
  for (auto b : key->public_key()) std::fprintf(stderr, "%02x", b);
  std::fprintf(stderr, "\n");
  return 0;
}
