// The application's pieces that need no window: the port rule, the generated passwords,
// the user defaults, the display names and the termination signals.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "app/control_service.hpp"
#include "app/defaults.hpp"
#include "app/display_list.hpp"
#include "app/password_generator.hpp"
#include "app/port_text.hpp"
#include "app/termination_signals.hpp"
#include "desktop/platform/fake/fake_platform.hpp"

namespace quorvel {
namespace {

TEST(PortText, AcceptsTrimmedAndSignedDecimalsInRange) {
  const std::vector<std::pair<QString, std::optional<int>>> cases = {
      {" 8080\n", 8080}, {"+8080", 8080}, {"\t1024 ", 1024}, {"65535", 65535},  {"8,080", std::nullopt},
      {"80", std::nullopt}, {"70000", std::nullopt},        {"", std::nullopt}, {"  ", std::nullopt},
      {"-8080", std::nullopt}, {"+", std::nullopt},         {"8080a", std::nullopt},
      {"0x1f90", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"٨٠٨٠", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parsePort(text), want) << text.toStdString();
  EXPECT_EQ(parseDecimalInteger("-12"), -12);
}

// An address under ".invalid" (the placeholder of a build without a deployment) can
// never resolve; one the core would refuse (not HTTPS, no host) reaches nothing either.
TEST(ControlService, OnlyAnHttpsAddressOfAPossibleHostNamesOne) {
  const std::vector<std::pair<QString, bool>> cases = {
      {"https://control.quorvel.invalid/p2p/frp/v1/", false}, {"https://CONTROL.Example.INVALID./p2p/frp/v1/", false},
      {"https://invalid/p2p/frp/v1/", false},                 {"", false},
      {"http://relay.example.com/p2p/frp/v1/", false},        {"https:///p2p/frp/v1/", false},
      {"not an address", false},                              {"https://relay.example.com/p2p/frp/v1/", true},
      {"https://127.0.0.1:9443/p2p/frp/v1/", true},           {"https://invalid.example.com/p2p/frp/v1/", true}};
  for (const auto& [address, names] : cases) EXPECT_EQ(namesControlService(address), names) << address.toStdString();
  // The variable, once set, is the address the core uses, even empty.
  setenv("QUORVEL_FRP_CONTROL_URL", "https://relay.example.com/p2p/frp/v1/", 1);
  EXPECT_TRUE(controlServiceConfigured());
  setenv("QUORVEL_FRP_CONTROL_URL", "", 1);
  EXPECT_FALSE(controlServiceConfigured());
  unsetenv("QUORVEL_FRP_CONTROL_URL");
}

TEST(PasswordGenerator, TwentyCharactersFromTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string p = generateAccessPassword();
    ASSERT_EQ(p.size(), kGeneratedPasswordLength);
    for (char c : p) {
      ASSERT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << p;
      seen.insert(c);
    }
  }
  EXPECT_EQ(kPasswordAlphabet.size(), 57u);
  EXPECT_EQ(seen.size(), 57u);  // 200,000 draws reach every character
  for (char banned : std::string("IOl01")) EXPECT_EQ(seen.count(banned), 0u);
}

TEST(PasswordGenerator, ByteModuloAlphabetAndTheFallbackWhenRandomFails) {
  const std::string p = generateAccessPassword([](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i == 0 ? 57 : 56 + i);
    return true;
  });
  EXPECT_EQ(p[0], 'A');  // 57 % 57
  EXPECT_EQ(p[1], 'A');  // 57 % 57
  EXPECT_EQ(p[2], 'B');

  const std::string fallback = generateAccessPassword([](std::span<std::uint8_t>) { return false; });
  ASSERT_EQ(fallback.size(), 32u);
  EXPECT_EQ(fallback.find_first_not_of("0123456789abcdef"), std::string::npos) << fallback;
  EXPECT_NE(fallback, generateAccessPassword([](std::span<std::uint8_t>) { return false; }));
}

TEST(Defaults, StoredWinsRegisteredFillsAndBadValuesCountAsAbsent) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/Quorvel/Quorvel.conf";
  {
    Defaults d(path);
    d.registerDefaults({{"port", 8787}, {"lan", true}, {"quality", 0.62}, {"format", "auto"}});
    EXPECT_EQ(d.integer("port"), 8787);
    EXPECT_TRUE(d.boolean("lan"));
    EXPECT_DOUBLE_EQ(d.real("quality"), 0.62);
    EXPECT_EQ(d.storedBoolean("rememberPassword"), std::nullopt);
    d.set("port", 9000);
    d.set("lan", false);
    d.set("rememberPassword", false);
    d.set("format", "jpeg");
  }
  // Written through at once: a second reader sees every value.
  Defaults again(path);
  again.registerDefaults({{"port", 8787}, {"lan", true}, {"fps", 30}});
  EXPECT_EQ(again.integer("port"), 9000);
  EXPECT_FALSE(again.boolean("lan"));
  EXPECT_EQ(again.storedBoolean("rememberPassword"), false);
  EXPECT_EQ(again.text("format"), "jpeg");
  again.set("fps", "twenty");
  EXPECT_EQ(again.integer("fps"), 30);
}

TEST(DisplayList, NumberedNamesWithSizesInTheEngineOrder) {
  larkspire::desktop::fake::FakeDisplayProbe probe;
  probe.edit([](auto& s) {
    s.displays = {{7, "HDMI-1", {0, 0, 1920, 1080}, 1920, true}, {9, "DP-2", {1920, 0, 1512.6, 982}, 3024, false}};
  });
  auto list = displayList(probe);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 7u);
  EXPECT_EQ(list[0].name, "1. HDMI-1 · 1920×1080");
  EXPECT_EQ(list[1].id, 9u);
  EXPECT_EQ(list[1].name, "2. DP-2 · 1512×982");
  probe.edit([](auto& s) { s.displays.clear(); });
  EXPECT_TRUE(displayList(probe).empty());
}

// The first signal ends the event loop; later ones, during the termination steps and after
// the object is gone, are ignored until the process exits (the default action would kill it).
[[noreturn]] void signalledRun() {
  int argc = 1;
  char name[] = "signals";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  int calls = 0;
  {
    TerminationSignals stopSignals([&calls] {
      ++calls;
      QCoreApplication::exit(0);
    });
    std::raise(SIGTERM);
    app.exec();
    std::raise(SIGINT);  // a forwarded second Ctrl-C while terminating
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::raise(sig);
  std::exit(calls == 1 ? 0 : 3);
}

TEST(TerminationSignals, SignalsAfterTheFirstAreIgnoredUntilExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signalledRun(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel
