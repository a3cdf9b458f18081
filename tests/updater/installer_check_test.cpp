// The installer checks on real images made at test time: the image helper unpacks them,
// the signature is checked with a key of the fixture's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include "release_fixture.hpp"
#include "updater/plist.hpp"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Case = MacUpdateFailure::Case;

std::string outcome(const UpdateCheck& r) { return r ? "ok" : r.error().describe(); }
std::string failed(Case c) { return UpdateError(c).describe(); }

class InstallerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/updater-check-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    fs::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<fs::path> temporaryEntries() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(root_ / "tmp")) out.push_back(e.path());
    return out;
  }
  fs::path work(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }

  fs::path root_;
  kit::ed25519::SigningKey key_ = newKey();
};

TEST_F(InstallerCheckTest, SignedImagePassesAndLeavesNothingUnpacked) {
  const fs::path image = root_ / "good.dmg";
  const auto release = makeRelease(work("src"), image, "1.4.0", key_);
  EXPECT_EQ(outcome(checkInstallerImage(image, release, requirementOf(key_))), "ok");
  EXPECT_TRUE(temporaryEntries().empty());
  // A development build has no release key: an unsigned build's answer.
  EXPECT_EQ(outcome(verifyInstaller(image, release)), failed(Case::invalidSignature));
}

TEST_F(InstallerCheckTest, FileCheckComesBeforeAnyUnpacking) {
  const fs::path image = root_ / "good.dmg";
  const auto release = makeRelease(work("src"), image, "1.4.0", key_);
  // A mount point could not even be made here: a file answer proves none was tried.
  setenv("TMPDIR", (root_ / "absent").c_str(), 1);
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(40000);
    char c = 0;
    f.get(c);
    f.seekp(40000);
    f.put(static_cast<char>(c ^ 1));
  }
  EXPECT_EQ(outcome(checkInstallerImage(image, release, requirementOf(key_))), failed(Case::hashMismatch));
  auto shorter = release;
  shorter.bytes -= 1;
  EXPECT_EQ(outcome(verifyFile(image, shorter)), failed(Case::invalidSize));
  EXPECT_FALSE(verifyFile(root_ / "missing.dmg", release).error().failure());
}

TEST_F(InstallerCheckTest, ImagesWithoutExactlyTheApplication) {
  struct Row {
    std::string name;
    std::function<std::vector<fs::path>(const fs::path& dir)> entries;
    std::string version = "1.4.0";
  };
  const std::vector<Row> rows = {
      {"two bundles",
       [&](const fs::path& d) {
         makeBundle(d / "Larkspire.app", "1.4.0");
         release::signBundle(d / "Larkspire.app", key_, kBundleIdentifier);
         makeBundle(d / "Other.app", "1.4.0");
         return std::vector<fs::path>{d / "Larkspire.app", d / "Other.app"};
       }},
      {"no bundle",
       [&](const fs::path& d) {
         writeFile(d / "README.txt", "nothing here");
         return std::vector<fs::path>{d / "README.txt"};
       }},
      {"symlinked bundle",
       [&](const fs::path& d) {
         makeBundle(d / "Payload", "1.4.0");
         release::signBundle(d / "Payload", key_, kBundleIdentifier);
         fs::create_directory_symlink("Payload", d / "Larkspire.app");
         return std::vector<fs::path>{d / "Payload", d / "Larkspire.app"};
       }},
      {"other version",
       [&](const fs::path& d) {
         makeBundle(d / "Larkspire.app", "1.3.9");
         release::signBundle(d / "Larkspire.app", key_, kBundleIdentifier);
         return std::vector<fs::path>{d / "Larkspire.app"};
       }},
      {"other identifier",
       [&](const fs::path& d) {
         makeBundle(d / "Larkspire.app", "1.4.0");
         writeFile(d / "Larkspire.app" / kInfoPlistPath, infoPlist("1.4.0", "com.example.other"));
         release::signBundle(d / "Larkspire.app", key_, kBundleIdentifier);
         return std::vector<fs::path>{d / "Larkspire.app"};
       }},
  };
  for (const auto& row : rows) {
    const fs::path dir = work("w-" + std::to_string(&row - rows.data()));
    const fs::path image = dir.string() + ".dmg";
    ASSERT_TRUE(release::writeImage(image, row.entries(dir))) << row.name;
    EXPECT_EQ(outcome(checkInstallerImage(image, releaseOf(image, row.version), requirementOf(key_))),
              failed(Case::wrongApplication))
        << row.name;
  }
  EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(InstallerCheckTest, SignatureMustCoverExactlyTheBundle) {
  struct Row {
    std::string name;
    std::function<void(const fs::path& bundle)> afterSigning;
    bool otherKey = false;
  };
  const std::vector<Row> rows = {
      {"another key", [](const fs::path&) {}, true},
      {"added file", [](const fs::path& b) { writeFile(b / "Contents/Resources/extra.txt", "x"); }},
      {"changed file", [](const fs::path& b) { writeFile(b / "Contents/Resources/en.lproj/texts.json", "{}"); }},
      {"removed file", [](const fs::path& b) { fs::remove(b / "Contents/Resources/en.lproj/texts.json"); }},
      {"exec bit", [](const fs::path& b) { fs::permissions(b / "Contents/Resources/en.lproj/texts.json",
                                                          fs::perms(0755)); }},
      {"link retargeted", [](const fs::path& b) {
         fs::remove(b / "Contents/CurrentTexts");
         fs::create_directory_symlink("MacOS", b / "Contents/CurrentTexts");
       }},
  };
  for (const auto& row : rows) {
    const fs::path dir = work("s-" + std::to_string(&row - rows.data()));
    const fs::path bundle = makeBundle(dir / "Larkspire.app", "1.4.0");
    ASSERT_TRUE(release::signBundle(bundle, row.otherKey ? newKey() : key_, kBundleIdentifier)) << row.name;
    row.afterSigning(bundle);
    const fs::path image = dir.string() + ".dmg";
    ASSERT_TRUE(release::writeImage(image, {bundle})) << row.name;
    EXPECT_EQ(outcome(checkInstallerImage(image, releaseOf(image, "1.4.0"), requirementOf(key_))),
              failed(Case::invalidSignature))
        << row.name;
  }
}

TEST_F(InstallerCheckTest, LinksLeavingTheBundleAreNeverSigned) {
  const fs::path bundle = makeBundle(work("l") / "Larkspire.app", "1.4.0");
  fs::create_symlink("../../../../etc/passwd", bundle / "Contents/Resources/escape");
  EXPECT_FALSE(release::signBundle(bundle, key_, kBundleIdentifier));
  fs::remove(bundle / "Contents/Resources/escape");
  // Through a link to "." the spelling stays inside but the place does not.
  fs::create_directory_symlink(".", bundle / "Contents/here");
  fs::create_symlink("here/here/../../../..", bundle / "Contents/up");
  EXPECT_FALSE(release::signBundle(bundle, key_, kBundleIdentifier));
}

TEST_F(InstallerCheckTest, ExecutableForAnotherArchitecture) {
  const fs::path dir = work("arch");
  const fs::path bundle = makeBundle(dir / "Larkspire.app", "1.4.0");
  {
    // The real executable's header with another machine number.
    std::fstream f(bundle / kExecutablePath, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(18);
    const std::uint16_t machine = 0x28;  // 32-bit ARM
    f.write(reinterpret_cast<const char*>(&machine), 2);
  }
  ASSERT_TRUE(release::signBundle(bundle, key_, kBundleIdentifier));
  const fs::path image = root_ / "arch.dmg";
  ASSERT_TRUE(release::writeImage(image, {bundle}));
  EXPECT_EQ(outcome(checkInstallerImage(image, releaseOf(image, "1.4.0"), requirementOf(key_))),
            failed(Case::image));
  EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(InstallerCheckTest, ToolRunner) {
  const fs::path hang = root_ / "hang.sh";
  writeFile(hang, "#!/bin/sh\nexec sleep 600\n", fs::perms(0755));
  EXPECT_EQ(outcome(runTool(hang, {}, std::chrono::seconds(1))), failed(Case::image));
  // Killed and reaped: this process has no child left, running or not.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_EQ(outcome(runTool("/bin/true", {})), "ok");
  EXPECT_EQ(outcome(runTool("/bin/false", {})), failed(Case::image));
  const auto missing = runTool(root_ / "no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().failure()) << "a launch error is not an update failure";
}

// Images a release tool never makes, written entry by entry.
struct RawEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content = "x";
};

void writeRawImage(const fs::path& image, const std::vector<RawEntry>& entries) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_iso9660(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, image.c_str()), ARCHIVE_OK);
  for (const auto& r : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, r.name.c_str());
    archive_entry_set_filetype(e, r.type);
    archive_entry_set_perm(e, 0644);
    if (r.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    const bool data = r.type == AE_IFREG;
    archive_entry_set_size(e, data ? static_cast<la_int64_t>(r.content.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << r.name << ": " << archive_error_string(a);
    if (data) archive_write_data(a, r.content.data(), r.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

int extract(const fs::path& image, const fs::path& into) {
  return runTool(imageToolPath(), {"extract", image.string(), into.string()}) ? 0 : 1;
}

// The image's Rock Ridge name of a directory "QQ" rewritten to "..": the ISO writer
// itself never records such a name.
void renameToParent(const fs::path& image) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto at = s.find(std::string("NM\x07\x01\x00QQ", 7));
  ASSERT_NE(at, std::string::npos);
  f.clear();
  f.seekp(static_cast<std::streamoff>(at + 5));
  f.write("..", 2);
}

TEST_F(InstallerCheckTest, HelperRefusesEntriesABundleNeverHolds) {
  const std::vector<std::pair<std::string, std::vector<RawEntry>>> rows = {
      {"parent name", {{"Larkspire.app/QQ/x"}}},
      {"device", {{"Larkspire.app/null", AE_IFCHR, ""}}},
      {"fifo", {{"Larkspire.app/pipe", AE_IFIFO, ""}}},
  };
  for (const auto& [name, entries] : rows) {
    const fs::path image = root_ / (name + ".dmg");
    writeRawImage(image, entries);
    if (name == "parent name") renameToParent(image);
    const fs::path into = work(name + ".out");
    EXPECT_EQ(extract(image, into), 1) << name;
    EXPECT_FALSE(fs::exists(root_ / "x")) << name;
    EXPECT_FALSE(fs::exists(into / "Larkspire.app/x")) << name;
  }
  // The same refusal through the whole check, with nothing left behind.
  const fs::path image = root_ / "device.dmg";
  EXPECT_EQ(outcome(checkInstallerImage(image, releaseOf(image, "1.4.0"), requirementOf(key_))),
            failed(Case::image));
  EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(InstallerCheckTest, AbsoluteNamesStayInside) {
  // ISO 9660 names hang off the image's root, so an absolute name given to the writer
  // comes back relative: it can only land inside the target.
  const std::string outside = "/tmp/quorvel-escape-" + std::to_string(getpid());
  const fs::path image = root_ / "absolute.dmg";
  writeRawImage(image, {{outside}});
  const fs::path into = work("absolute.out");
  EXPECT_EQ(extract(image, into), 0);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(into / fs::path(outside).relative_path()));
}

TEST(PlistStrings, TopLevelStringsOnly) {
  const auto good = readPlistStrings(
      "<?xml version=\"1.0\"?><!-- made by hand --><plist version=\"1.0\"><dict>"
      "<key>A</key><string>x &amp; &#x4E2D; &lt;y&gt;</string>"
      "<key>Nested</key><dict><key>B</key><string>inner</string></dict>"
      "<key>List</key><array><string>1</string><integer>2</integer></array>"
      "<key>Empty</key><string/><key>Flag</key><false/></dict></plist>\n");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::map<std::string, std::string>{{"A", "x & \xE4\xB8\xAD <y>"}, {"Empty", ""}}));
  for (const char* bad : {"", "<plist><array/></plist>", "<plist><dict><key>A</key></dict></plist>",
                          "<plist><dict><key>A</key><string>x</dict></plist>",
                          "<plist><dict><key>A</key><string>&bogus;</string></dict></plist>",
                          "<plist><dict><key>A</key><string>1</string><key>A</key><string>2</string></dict></plist>",
                          "<plist><dict></dict></plist><plist/>"})
    EXPECT_FALSE(readPlistStrings(bad)) << bad;
}

}  // namespace
}  // namespace quorvel::updater
