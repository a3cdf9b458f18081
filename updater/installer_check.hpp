// The checks an installer image passes before the updater keeps, reuses or opens it: the
// file check (size and SHA-256 against the manifest), and the image check (unpack the
// image into a private directory with quorvel-image-tool, exactly one application bundle
// with the expected identifier, version and executable, its code signature against the
// running application's requirement, the executable's architecture, then the directory
// removed on every path). They block, so they run on the updater's file queue only.
//
// The image is an ISO 9660 file named ".dmg"; "mounting" it is unpacking it into
// $TMPDIR/quorvel-update-<UUID> (made 0700, never reused) and "detaching" is removing
// that directory again.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/code_signature.hpp"
#include "updater/manifest.hpp"

namespace quorvel::updater {

inline constexpr const char* kBundleIdentifier = "com.larkspire.vinto";
inline constexpr const char* kExecutableName = "Larkspire";
inline constexpr const char* kExecutablePath = "Contents/MacOS/Larkspire";
inline constexpr const char* kInfoPlistPath = "Contents/Info.plist";
inline constexpr auto kToolDeadline = std::chrono::seconds(60);

// Lower-case hexadecimal, two digits per byte.
std::string sha256Hex(const unsigned char* digest, std::size_t size);
// The SHA-256 of the file's content in lower-case hexadecimal, read in 1 MiB pieces.
UpdateResult<std::string> fileSha256(const std::filesystem::path& file);

// Size, then digest, against the release: `invalidSize`, `hashMismatch`, or the file error.
UpdateCheck verifyFile(const std::filesystem::path& file, const MacUpdateRelease& release);

// Runs `tool` with `args` (output to /dev/null); success on exit status 0 within the
// deadline, `image` on another status or an overrun (the tool is then killed and
// reaped), the launch error unchanged.
UpdateCheck runTool(const std::filesystem::path& tool, const std::vector<std::string>& args,
                    std::chrono::milliseconds deadline = kToolDeadline);

// The helper that unpacks images and checks executables (a build setting: the helper
// built beside this library).
const std::filesystem::path& imageToolPath();

// The requirement the running application's own signature carries: the identifier and
// the release key built in (CMake QUORVEL_UPDATE_SIGNING_KEY, 64 hexadecimal digits of
// the Ed25519 public key). A build without a key has none: `invalidSignature`.
UpdateResult<CodeRequirement> designatedRequirement();

UpdateCheck checkInstallerImage(const std::filesystem::path& file, const MacUpdateRelease& release,
                                const CodeRequirement& requirement);

// The updater's `verify`: `checkInstallerImage` against `designatedRequirement`.
UpdateCheck verifyInstaller(const std::filesystem::path& file, const MacUpdateRelease& release);

}  // namespace quorvel::updater
