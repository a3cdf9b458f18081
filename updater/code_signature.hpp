// The bundle's code signature on this platform: Contents/_CodeSignature/CodeResources
// describes every file and symbolic link of the bundle as canonical JSON
//   {"files":{PATH:{"exec":B,"sha256":HEX,"size":N}},"identifier":ID,"symlinks":{PATH:TARGET}}
// (compact, keys in byte order; PATH relative to the bundle, "/"-separated), and
// Contents/_CodeSignature/CodeSignature holds the 64-byte Ed25519 signature over exactly
// those bytes. A bundle satisfies a requirement when the signature verifies with the
// requirement's key, the identifier is the requirement's, and the bundle on disk is
// described by exactly those bytes again: an added, missing or changed file, a changed
// exec bit, a symbolic link leaving the bundle or any other kind of file fails.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "kit/ed25519.hpp"
#include "updater/update_failure.hpp"

namespace quorvel::updater {

// Success of a check that returns nothing.
using UpdateCheck = UpdateResult<std::monostate>;

// A file-system error on `p` with its errno (the updater records it as `network`).
SystemError fileSystemError(const std::filesystem::path& p, int err);

struct CodeRequirement {
  std::string identifier;
  kit::ed25519::PublicKey key{};
};

inline constexpr const char* kCodeResourcesPath = "Contents/_CodeSignature/CodeResources";
inline constexpr const char* kCodeSignaturePath = "Contents/_CodeSignature/CodeSignature";

// The canonical CodeResources text of `bundle` as it is on disk (the two signature files
// themselves left out). Fails with `invalidSignature` for an entry that cannot be
// described (a special file, a symbolic link that resolves outside the bundle) and with
// a file error when the walk cannot read.
UpdateResult<std::string> describeBundle(const std::filesystem::path& bundle, const std::string& identifier);

// Whether the bundle's signature satisfies `requirement`; `invalidSignature` when not.
UpdateCheck checkCodeSignature(const std::filesystem::path& bundle, const CodeRequirement& requirement);

}  // namespace quorvel::updater
