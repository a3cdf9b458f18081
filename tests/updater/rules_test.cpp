// The updater's rules on outside input and its texts: the manifest, version numbers,
// update addresses and the status line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updater/graphemes.hpp"
#include "updater/manifest.hpp"
#include "updater/update_feeds.hpp"
#include "updater/update_status.hpp"
#include "updater/update_url.hpp"
#include "updater/update_version.hpp"

namespace quorvel::updater {
namespace {

using Case = MacUpdateFailure::Case;
using nlohmann::json;

const std::vector<std::string> kHosts = {"primary.updates.test", "mirror.updates.test"};
const std::string kFeed = "https://primary.updates.test/updates/macos-arm64/feed.json";
const std::string kInstaller = "https://primary.updates.test/p2p/downloads/Quorvel-macOS-1.4.0.dmg";
const std::string kDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

json validManifest() {
  return json{{"schemaVersion", 1},   {"product", "Quorvel"}, {"platform", "macos-arm64"},
              {"channel", "experimental"}, {"variant", "frp"},     {"version", "1.4.0"},
              {"notes", "Faster frames"},  {"installer", {{"url", kInstaller}, {"sha256", kDigest}, {"bytes", 1000}}}};
}

// The failure, "none" for no newer release, or "release" for one.
std::string outcome(const UpdateResult<std::optional<MacUpdateRelease>>& r) {
  if (!r) return r.error().describe();
  return r.value() ? "release" : "none";
}
std::string failed(Case c) { return UpdateError(c).describe(); }

UpdateResult<std::optional<MacUpdateRelease>> decode(const std::string& bytes, const std::string& current = "1.3") {
  return decodeManifest(bytes, kFeed, current, kHosts);
}

TEST(Manifest, NewerReleaseIsReturnedAsWritten) {
  json m = validManifest();
  m["version"] = "01.4";
  m["installer"]["sha256"] = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  m["future"] = {{"ignored", true}};
  m["displayVersion"] = nullptr;
  const auto r = decode(m.dump());
  ASSERT_TRUE(r && r.value()) << outcome(r);
  EXPECT_EQ(*r.value(), (MacUpdateRelease{"01.4", "Faster frames", kInstaller, kDigest, 1000}));
}

TEST(Manifest, TableOfCases) {
  const auto with = [](auto change) {
    json m = validManifest();
    change(m);
    return m.dump();
  };
  std::string exact = validManifest().dump();
  exact += std::string(kManifestLimit - exact.size(), ' ');
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
    std::string current = "1.3";
  };
  const std::vector<Row> rows = {
      {"exactly at the limit", exact, "release"},
      {"one byte over, never parsed", std::string(kManifestLimit + 1, 'x'), failed(Case::tooLarge)},
      {"byte-order mark", "\xEF\xBB\xBF" + validManifest().dump(), "release"},
      {"not JSON", "{\"schemaVersion\":1,", failed(Case::invalidManifest)},
      {"not an object", "[1]", failed(Case::invalidManifest)},
      {"schema 2", with([](json& m) { m["schemaVersion"] = 2; }), failed(Case::wrongRelease)},
      {"schema as text", with([](json& m) { m["schemaVersion"] = "1"; }), failed(Case::invalidManifest)},
      {"schema 1.0", with([](json& m) { m["schemaVersion"] = 1.0; }), failed(Case::invalidManifest)},
      {"product in lower case", with([](json& m) { m["product"] = "quorvel"; }), failed(Case::wrongRelease)},
      {"other platform", with([](json& m) { m["platform"] = "macos-x86_64"; }), failed(Case::wrongRelease)},
      {"other channel", with([](json& m) { m["channel"] = "stable"; }), failed(Case::wrongRelease)},
      {"missing variant", with([](json& m) { m.erase("variant"); }), failed(Case::invalidManifest)},
      {"null variant", with([](json& m) { m["variant"] = nullptr; }), failed(Case::invalidManifest)},
      {"displayVersion a number", with([](json& m) { m["displayVersion"] = 5; }), failed(Case::invalidManifest)},
      {"notes a number", with([](json& m) { m["notes"] = 5; }), failed(Case::invalidManifest)},
      {"installer url missing", with([](json& m) { m["installer"].erase("url"); }), failed(Case::invalidManifest)},
      {"bytes beyond 64 bits", with([](json& m) { m["installer"]["bytes"] = 18446744073709551615ull; }),
       failed(Case::invalidManifest)},
      {"bad version", with([](json& m) { m["version"] = "1..2"; }), failed(Case::invalidVersion)},
      {"bad current version", validManifest().dump(), failed(Case::invalidVersion), " 1"},
      {"same version", validManifest().dump(), "none", "1.4"},
      {"older version, installer ignored",
       with([](json& m) {
         m["installer"] = {{"url", "http://elsewhere/x"}, {"sha256", "z"}, {"bytes", 0}};
       }),
       "none", "2"},
      {"installer address invalid", with([](json& m) { m["installer"]["url"] = kInstaller + "?"; }),
       failed(Case::invalidURL)},
      {"installer on the other allowed host",
       with([](json& m) {
         m["installer"]["url"] = "https://mirror.updates.test/p2p/downloads/Quorvel-macOS-1.4.0.dmg";
       }),
       failed(Case::invalidURL)},
      {"bytes 0", with([](json& m) { m["installer"]["bytes"] = 0; }), failed(Case::invalidSize)},
      {"bytes negative", with([](json& m) { m["installer"]["bytes"] = -5; }), failed(Case::invalidSize)},
      {"bytes 2 GiB", with([](json& m) { m["installer"]["bytes"] = 2147483648ll; }), "release"},
      {"bytes 2 GiB + 1", with([](json& m) { m["installer"]["bytes"] = 2147483649ll; }), failed(Case::invalidSize)},
      {"digest of 63", with([](json& m) { m["installer"]["sha256"] = kDigest.substr(1); }), failed(Case::invalidHash)},
      {"digest of 65", with([](json& m) { m["installer"]["sha256"] = kDigest + "0"; }), failed(Case::invalidHash)},
      {"digest with g", with([](json& m) { m["installer"]["sha256"] = "g" + kDigest.substr(1); }),
       failed(Case::invalidHash)},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(decode(row.bytes, row.current)), row.expected) << row.name;
}

TEST(Manifest, FeedAddressIsCheckedBeforeTheBytes) {
  EXPECT_EQ(outcome(decodeManifest("not json", "https://primary.updates.test/updates/macos-arm64/f.txt", "1", kHosts)),
            failed(Case::invalidURL));
  // The size limit comes first of all.
  EXPECT_EQ(outcome(decodeManifest(std::string(kManifestLimit + 1, ' '), "http://x/", "1", kHosts)),
            failed(Case::tooLarge));
}

TEST(Manifest, NotesAreCutToTwoThousandGraphemes) {
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👩‍👩‍👧
  const std::string accented = "e\xCC\x81";                                                               // é
  std::string notes;
  for (int i = 0; i < 2500; ++i) notes += i % 2 ? family : accented;
  json m = validManifest();
  m["notes"] = notes;
  const auto r = decode(m.dump());
  ASSERT_TRUE(r && r.value()) << outcome(r);
  EXPECT_EQ(r.value()->notes.size(), 1000 * (family.size() + accented.size()));
  EXPECT_TRUE(notes.starts_with(r.value()->notes));

  EXPECT_EQ(firstGraphemes(std::string(5000, 'n'), 2000), std::string(2000, 'n'));
  EXPECT_EQ(firstGraphemes(family + "ab", 2), family + "a");
  EXPECT_EQ(firstGraphemes("short", 2000), "short");
}

TEST(Version, ParsingAndOrder) {
  const auto v = [](const char* t) {
    const auto r = parseVersion(t);
    EXPECT_TRUE(r) << t;
    return r ? r.value() : Version{};
  };
  EXPECT_TRUE(isNewerVersion(v("1.10"), v("1.9")));
  EXPECT_FALSE(isNewerVersion(v("1.2.0"), v("1.2")));
  EXPECT_FALSE(isNewerVersion(v("1.2"), v("1.2.0.0")));
  EXPECT_TRUE(isNewerVersion(v("2"), v("1.99.99.99")));
  EXPECT_FALSE(isNewerVersion(v("1.99.99.99"), v("2")));
  EXPECT_EQ(v("65535.0"), (Version{65535, 0, 0, 0}));
  EXPECT_EQ(v("0000000000000000000007.1"), (Version{7, 1, 0, 0}));
  for (const char* bad : {"", "1..2", "1.2.3.4.5", "a1", "1.-2", "+1", " 1", "1 ", "65536", "99999999999999999999",
                          "1.", ".1", "1.2x", "１"})
    EXPECT_FALSE(parseVersion(bad)) << '"' << bad << '"';
}

TEST(UpdateURL, TableOfAddresses) {
  const std::string kFolder = "https://primary.updates.test/updates/macos-arm64/";
  const auto check = [](const std::string& text, UpdateURLKind kind) {
    const auto r = validateUpdateURL(text, kind, kHosts);
    return r ? r.value() : std::string("refused");
  };
  const auto manifest = UpdateURLKind::manifest;
  const auto installer = UpdateURLKind::installer;
  EXPECT_EQ(check(kFeed, manifest), kFeed);
  EXPECT_EQ(check(kInstaller, installer), kInstaller);
  EXPECT_EQ(check("https://mirror.updates.test:443/updates/macos-arm64/m.json", manifest),
            "https://mirror.updates.test:443/updates/macos-arm64/m.json");
  struct Row {
    const char* name;
    std::string text;
    UpdateURLKind kind;
  };
  const std::vector<Row> refused = {
      {"query", kInstaller + "?a=1", installer},
      {"empty query", kInstaller + "?", installer},
      {"empty fragment", kInstaller + "#", installer},
      {"port 8443", "https://primary.updates.test:8443/p2p/downloads/Quorvel-macOS-1.dmg", installer},
      {"empty port", "https://primary.updates.test:/p2p/downloads/Quorvel-macOS-1.dmg", installer},
      {"encoded dot", "https://primary.updates.test/p2p/downloads/Quorvel-macOS-1%2Edmg", installer},
      {"five components", "https://primary.updates.test/p2p/downloads/x/Quorvel-macOS-1.dmg", installer},
      {"empty component", "https://primary.updates.test/p2p/downloads//Quorvel-macOS-1.dmg", installer},
      {"dot-dot", "https://primary.updates.test/updates/macos-arm64/../x.json", manifest},
      {"plain http", "http://primary.updates.test/p2p/downloads/Quorvel-macOS-1.dmg", installer},
      {"scheme case", "HTTPS://primary.updates.test/p2p/downloads/Quorvel-macOS-1.dmg", installer},
      {"user name", "https://eve@primary.updates.test/p2p/downloads/Quorvel-macOS-1.dmg", installer},
      {"empty user", "https://@primary.updates.test/p2p/downloads/Quorvel-macOS-1.dmg", installer},
      {"other host", "https://updates.example/p2p/downloads/Quorvel-macOS-1.dmg", installer},
      {"host suffix", "https://primary.updates.test.evil/p2p/downloads/Quorvel-macOS-1.dmg", installer},
      {"no host", "https:///updates/macos-arm64/m.json", manifest},
      {"installer path as manifest", kInstaller, manifest},
      {"manifest path as installer", kFeed, installer},
      {"wrong folder", "https://primary.updates.test/updates/macos-x86/m.json", manifest},
      {"wrong type", "https://primary.updates.test/updates/macos-arm64/m.js", manifest},
      {"space", "https://primary.updates.test/updates/macos-arm64/a b.json", manifest},
      {"trailing newline", kFeed + "\n", manifest},
      {"no-break space", kFeed + "\xC2\xA0", manifest},
      {"ideographic space", "https://primary.updates.test/updates/macos-arm64/\xE3\x80\x80.json", manifest},
      {"2,048 bytes", kFolder + std::string(2048 - kFolder.size() - 5, 'a') + ".json", manifest},
      {"relative", "//primary.updates.test/updates/macos-arm64/m.json", manifest},
  };
  for (const Row& row : refused) EXPECT_EQ(check(row.text, row.kind), "refused") << row.name;
  // 2,047 bytes is still allowed.
  const std::string longest = kFolder + std::string(2047 - kFolder.size() - 5, 'a') + ".json";
  ASSERT_EQ(longest.size(), 2047u);
  EXPECT_EQ(check(longest, manifest), longest);
}

TEST(UpdateURL, BuiltInFeedsPassTheirOwnRule) {
  const UpdateFeeds feeds = builtInUpdateFeeds();
  ASSERT_EQ(feeds.feeds.size(), 2u);
  ASSERT_EQ(feeds.hosts.size(), 2u);
  for (const auto& feed : feeds.feeds) EXPECT_TRUE(validateUpdateURL(feed, UpdateURLKind::manifest, feeds.hosts)) << feed;
  EXPECT_EQ(feeds.feeds[0], primaryFeedURL());
  EXPECT_TRUE(primaryFeedURL().ends_with("/updates/macos-arm64/experimental-developer-id.json"));
}

TEST(StatusText, PhasesInBothLanguages) {
  const MacUpdateRelease big{"1.4.0", "", kInstaller, kDigest, 104857600};
  const MacUpdateRelease small{"1.4.0", "", kInstaller, kDigest, 1000};
  UpdateStatusInputs in;
  in.phase = UpdatePhase::downloading;
  in.release = &big;
  in.downloaded = 52428800;
  EXPECT_EQ(updateStatusText(in, true), "Downloading 1.4.0: 50%");
  EXPECT_EQ(updateStatusText(in, false), "正在下载 1.4.0：50%");
  in.release = &small;
  in.downloaded = 999;
  EXPECT_EQ(updateStatusText(in, true), "Downloading 1.4.0: 99%");
  in.downloaded = 1000;
  EXPECT_EQ(updateStatusText(in, true), "Downloading 1.4.0: 100%");
  in.release = nullptr;  // no release: the divisor is 1
  in.downloaded = 3;
  EXPECT_EQ(updateStatusText(in, true), "Downloading : 300%");

  in = UpdateStatusInputs{};
  in.phase = UpdatePhase::failed;
  in.failure = MacUpdateFailure::http(503);
  EXPECT_EQ(updateStatusText(in, true), "Update server returned HTTP 503");
  EXPECT_EQ(updateStatusText(in, false), "更新服务器返回 HTTP 503");
  in.failure = Case::tooLarge;
  EXPECT_EQ(updateStatusText(in, true), MacUpdateFailure(Case::invalidSize).text(true));
  in.failure = Case::hashMismatch;
  EXPECT_EQ(updateStatusText(in, false), "安装包 SHA-256 校验失败");

  in = UpdateStatusInputs{};
  in.currentVersion = "0.2.18";
  in.phase = UpdatePhase::current;
  EXPECT_EQ(updateStatusText(in, true), "You have the latest version (0.2.18)");
  EXPECT_EQ(updateStatusText(in, false), "当前已是最新版本（0.2.18）");
  in.phase = UpdatePhase::checking;
  EXPECT_EQ(updateStatusText(in, true), "Checking for updates\u2026");
  in.phase = UpdatePhase::idle;
  EXPECT_EQ(updateStatusText(in, true), "Automatic update checks are enabled");
  in.autoCheckUpdates = false;
  EXPECT_EQ(updateStatusText(in, false), "已关闭自动检查更新");
  in.phase = UpdatePhase::ready;
  in.release = &small;
  EXPECT_EQ(updateStatusText(in, false), "新版本 1.4.0 已下载并验证");
}

TEST(StatusText, BusyPhases) {
  for (auto p : {UpdatePhase::idle, UpdatePhase::checking, UpdatePhase::current, UpdatePhase::available,
                 UpdatePhase::downloading, UpdatePhase::verifying, UpdatePhase::ready, UpdatePhase::failed})
    EXPECT_EQ(isBusy(p), p == UpdatePhase::checking || p == UpdatePhase::downloading || p == UpdatePhase::verifying);
}

}  // namespace
}  // namespace quorvel::updater
