#include "updater/code_signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/files.hpp"
#include "kit/json.hpp"
#include "updater/installer_check.hpp"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using Case = MacUpdateFailure::Case;

// The real location of a symbolic link's target stays inside the bundle: resolved by the
// file system (links in the target followed), not by its spelling.
bool staysInside(const fs::path& bundleReal, const fs::path& link, const fs::path& target) {
  std::error_code ec;
  // From the link's own directory, so a dangling link is judged by where it points.
  const fs::path from = fs::canonical(link.parent_path(), ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(from / target, ec);
  if (ec) return false;
  auto b = bundleReal.begin();
  auto r = resolved.begin();
  for (; b != bundleReal.end(); ++b, ++r)
    if (r == resolved.end() || *r != *b) return false;
  return true;
}

struct Walk {
  fs::path bundle, bundleReal;
  kit::json::Json files = kit::json::Json::object();
  kit::json::Json symlinks = kit::json::Json::object();
};

UpdateCheck walk(Walk& w, const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return fileSystemError(dir, ec.value());
  for (const fs::path& p : entries) {
    const std::string rel = prefix + p.filename().string();
    if (rel == kCodeResourcesPath || rel == kCodeSignaturePath) continue;
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return fileSystemError(p, errno);
    if (S_ISDIR(st.st_mode)) {
      auto r = walk(w, p, rel + "/");
      if (!r) return r;
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(p, lec);
      if (lec) return fileSystemError(p, lec.value());
      if (target.is_absolute() || !staysInside(w.bundleReal, p, target)) return Case::invalidSignature;
      w.symlinks[rel] = target.string();
    } else if (S_ISREG(st.st_mode)) {
      auto digest = fileSha256(p);
      if (!digest) return digest.error();
      w.files[rel] = {{"exec", (st.st_mode & S_IXUSR) != 0}, {"sha256", *digest}, {"size", st.st_size}};
    } else {
      return Case::invalidSignature;
    }
  }
  return std::monostate{};
}

}  // namespace

SystemError fileSystemError(const fs::path& p, int err) {
  return SystemError{SystemError::Source::file, err, p.string() + ": " + std::strerror(err)};
}

UpdateResult<std::string> describeBundle(const fs::path& bundle, const std::string& identifier) {
  Walk w;
  w.bundle = bundle;
  std::error_code ec;
  w.bundleReal = fs::canonical(bundle, ec);
  if (ec) return fileSystemError(bundle, ec.value());
  auto r = walk(w, bundle, "");
  if (!r) return r.error();
  kit::json::Json j = {{"files", w.files}, {"identifier", identifier}, {"symlinks", w.symlinks}};
  return kit::json::dump(j);
}

UpdateCheck checkCodeSignature(const fs::path& bundle, const CodeRequirement& requirement) {
  const auto resources = kit::files::read_regular(bundle / kCodeResourcesPath, 64 << 20, false);
  const auto signature = kit::files::read_regular(bundle / kCodeSignaturePath, 4096, false);
  if (!resources.ok() || !signature.ok() || signature.bytes.size() != kit::ed25519::kSignatureBytes)
    return Case::invalidSignature;

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, requirement.key.data(), requirement.key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Case::invalidSignature;
  const std::string_view text = resources.text();
  const std::string_view sig = signature.text();
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    return Case::invalidSignature;

  // Signed by the key: now the bundle must be exactly what was signed, for this identifier.
  auto actual = describeBundle(bundle, requirement.identifier);
  if (!actual) {
    if (actual.error().failure()) return actual.error();
    return Case::invalidSignature;
  }
  if (*actual != text) return Case::invalidSignature;
  return std::monostate{};
}

}  // namespace quorvel::updater
