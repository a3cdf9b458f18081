#include "updater/release/release_image.hpp"

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "kit/files.hpp"
#include "kit/json.hpp"
#include "updater/code_signature.hpp"
#include "updater/installer_check.hpp"

namespace quorvel::release {
namespace {

namespace fs = std::filesystem;
using Archive = std::unique_ptr<archive, decltype(&archive_write_free)>;

kit::Status archiveError(archive* a, const std::string& what) {
  return kit::fail(what + ": " + (archive_error_string(a) ? archive_error_string(a) : "failed"));
}

kit::Status addEntry(archive* a, const fs::path& source, const std::string& name) {
  struct stat st {};
  if (lstat(source.c_str(), &st) != 0) return kit::fail(source.string() + ": " + std::strerror(errno));
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  archive_entry_copy_pathname(e.get(), name.c_str());
  archive_entry_copy_stat(e.get(), &st);
  archive_entry_set_nlink(e.get(), 1);  // never packed as hard links
  std::string content;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path to = fs::read_symlink(source, ec);
    if (ec) return kit::fail(source.string() + ": " + ec.message());
    archive_entry_copy_symlink(e.get(), to.c_str());
    archive_entry_set_size(e.get(), 0);
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream in(source, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
    if (!in && !in.eof()) return kit::fail(source.string() + ": unreadable");
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
  } else if (!S_ISDIR(st.st_mode)) {
    return kit::fail(source.string() + ": not a file, directory or symbolic link");
  }
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return archiveError(a, name);
  if (!content.empty() &&
      archive_write_data(a, content.data(), content.size()) != static_cast<la_ssize_t>(content.size()))
    return archiveError(a, name);
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      auto r = addEntry(a, it->path(), name + "/" + it->path().filename().string());
      if (!r) return r;
    }
    if (ec) return kit::fail(source.string() + ": " + ec.message());
  }
  return kit::ok();
}

}  // namespace

kit::Status signBundle(const fs::path& bundle, const kit::ed25519::SigningKey& key, const std::string& identifier) {
  const fs::path dir = bundle / "Contents/_CodeSignature";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kit::fail(dir.string() + ": " + ec.message());
  fs::remove(bundle / updater::kCodeResourcesPath, ec);
  fs::remove(bundle / updater::kCodeSignaturePath, ec);
  auto text = updater::describeBundle(bundle, identifier);
  if (!text) return kit::fail("cannot describe " + bundle.string() + ": " + text.error().describe());
  auto sig = key.sign(*text);
  if (!sig) return kit::fail(sig.error());
  if (!kit::files::write_new_file(bundle / updater::kCodeResourcesPath, *text, 0644).ok() ||
      !kit::files::write_new_file(bundle / updater::kCodeSignaturePath, std::span(sig->data(), sig->size()), 0644)
           .ok())
    return kit::fail("cannot write the signature into " + dir.string());
  return kit::ok();
}

kit::Status writeImage(const fs::path& image, const std::vector<fs::path>& entries) {
  Archive a(archive_write_new(), &archive_write_free);
  if (archive_write_set_format_iso9660(a.get()) != ARCHIVE_OK ||
      archive_write_set_option(a.get(), "iso9660", "volume-id", "QUORVEL") != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), image.c_str()) != ARCHIVE_OK)
    return archiveError(a.get(), image.string());
  for (const fs::path& e : entries) {
    auto r = addEntry(a.get(), e, e.filename().string());
    if (!r) return r;
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archiveError(a.get(), image.string());
  return kit::ok();
}

kit::Result<std::string> manifestFor(const fs::path& image, const std::string& version, const std::string& url,
                                     const std::string& notes) {
  auto digest = updater::fileSha256(image);
  if (!digest) return kit::fail(digest.error().describe());
  std::error_code ec;
  const auto bytes = fs::file_size(image, ec);
  if (ec) return kit::fail(image.string() + ": " + ec.message());
  kit::json::Json m = {{"schemaVersion", 1},
                       {"product", "Quorvel"},
                       {"platform", "macos-arm64"},
                       {"channel", "experimental"},
                       {"variant", "frp"},
                       {"version", version},
                       {"installer", {{"url", url}, {"sha256", *digest}, {"bytes", bytes}}}};
  if (!notes.empty()) m["notes"] = notes;
  return kit::json::dump(m);
}

}  // namespace quorvel::release
