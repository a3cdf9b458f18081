// Input injection on the fake platform: which events the requests make, with which
// flags, and what is refused.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop/app_settings.hpp"
#include "desktop/backend.hpp"
#include "desktop/input/key_codes.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/texts.hpp"
#include "kit/json.hpp"

namespace {

using namespace larkspire::desktop;
using larkspire::app_settings::Language;
using Events = std::vector<std::string>;

const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xD9};

class Input : public ::testing::Test {
 public:
  void SetUp() override {
    larkspire::app_settings::setLanguage(Language::zh);
    auto c = std::make_unique<fake::FakeCapture>();
    c->setFrame(kJpeg);
    backend = std::make_unique<DesktopBackend>(fp.platform(), std::move(c));
    backend->startSharing(1, 1920, 0.62, 30);
    ASSERT_EQ(ask(R"({"type":"control","enabled":true})"), R"({"enabled":true,"ok":true})");
  }
  void TearDown() override { larkspire::app_settings::setLanguage(Language::zh); }

  std::string ask(const std::string& request) {
    return backend->handleRequest({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}).str();
  }
  std::string ok() { return R"({"ok":true})"; }
  std::string error(Text t) { return kit::json::dump({{"error", say(t)}}); }
  std::string key(const std::string& code, bool down, bool repeat = false) {
    return ask(kit::json::dump({{"type", "key"}, {"code", code}, {"down", down}, {"repeat", repeat}}));
  }
  std::set<std::uint16_t> keys() {
    return backend->withState([](BackendState& s) { return s.pressedKeys; });
  }
  std::set<int> buttons() {
    return backend->withState([](BackendState& s) { return s.pressedButtons; });
  }

  fake::FakePlatform fp;
  std::unique_ptr<DesktopBackend> backend;
};

TEST_F(Input, RefusalsInBothLanguages) {
  struct Case {
    std::string request;
    Text text;
  };
  const std::vector<Case> cases = {
      {R"({"type":"pointer","x":1.0000001,"y":0})", Text::invalidPointer},
      {R"({"type":"pointer","x":0.5})", Text::invalidPointer},
      {R"({"type":"pointer","x":-0.1,"y":0})", Text::invalidPointer},
      {R"({"type":"pointer","x":"0.5","y":0})", Text::invalidPointer},
      {R"({"type":"button","x":0,"y":0,"button":0,"down":true})", Text::invalidButton},
      {R"({"type":"button","x":0,"y":0,"button":0,"down":true,"clicks":4})", Text::invalidButton},
      {R"({"type":"button","x":0,"y":0,"button":0,"down":true,"clicks":0})", Text::invalidButton},
      {R"({"type":"button","x":0,"y":0,"button":3,"down":true,"clicks":1})", Text::invalidButton},
      {R"({"type":"button","x":0,"y":0,"button":0.5,"down":true,"clicks":1})", Text::invalidButton},
      {R"({"type":"button","x":0,"y":0,"button":0,"down":1,"clicks":1})", Text::invalidButton},
      {R"({"type":"button","x":2,"y":0,"button":0,"down":true,"clicks":1})", Text::invalidButton},
      {R"({"type":"scroll","dy":1})", Text::invalidScroll},
      {R"({"type":"scroll","dx":1,"dy":null})", Text::invalidScroll},
      {R"({"type":"scroll","dx":"1","dy":1})", Text::invalidScroll},
      {R"({"type":"key","code":"KeyA","down":true})", Text::invalidKey},
      {R"({"type":"key","code":"keya","down":true,"repeat":false})", Text::invalidKey},
      {R"({"type":"key","code":"NumpadEnter","down":true,"repeat":false})", Text::invalidKey},
      {R"({"type":"key","code":5,"down":true,"repeat":false})", Text::invalidKey},
      {R"({"type":"key","code":"KeyA","down":"yes","repeat":false})", Text::invalidKey},
      {R"({"type":"text"})", Text::invalidText},
      {R"({"type":"text","text":5})", Text::invalidText},
      {R"({"type":"text","text":"a\u0000b"})", Text::invalidText},
      {kit::json::dump({{"type", "text"}, {"text", std::string(2001, 'a')}}), Text::invalidText},
  };
  for (Language lang : {Language::zh, Language::en}) {
    larkspire::app_settings::setLanguage(lang);
    for (const Case& c : cases)
      EXPECT_EQ(ask(c.request), kit::json::dump({{"error", text(c.text, lang)}})) << c.request;
  }
  EXPECT_TRUE(fp.events->events().empty());
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(buttons().empty());
}

TEST_F(Input, PointerCoversTheDisplayFromFirstToLastPoint) {
  fp.display->edit([](auto& s) {
    s.displays = {{1, "main", {0, 0, 1512, 982}, 3024, true}, {2, "side", {1512, -100, 1, 0}, 1, false}};
  });
  EXPECT_EQ(ask(R"({"type":"pointer","x":0,"y":1})"), ok());
  EXPECT_EQ(ask(R"({"type":"pointer","x":1,"y":0.5})"), ok());
  backend->withState([](BackendState& s) { s.displayID = 2; });
  // A display one point wide or with no height has one position on that axis.
  EXPECT_EQ(ask(R"({"type":"pointer","x":1,"y":1})"), ok());
  EXPECT_EQ(fp.events->events(), (Events{"mouse moved 0 (0,981) clicks=1 flags=0x0",
                                        "mouse moved 0 (1511,490.5) clicks=1 flags=0x0",
                                        "mouse moved 0 (1512,-100) clicks=1 flags=0x0"}));
}

TEST_F(Input, PointerDragsWithTheHeldButton) {
  struct Case {
    std::set<int> held;
    std::string event;
  };
  const std::vector<Case> cases = {
      {{}, "mouse moved 0 (0,0) clicks=1 flags=0x0"},
      {{0}, "mouse leftDragged 0 (0,0) clicks=1 flags=0x0"},
      {{1}, "mouse otherDragged 2 (0,0) clicks=1 flags=0x0"},
      {{2}, "mouse rightDragged 1 (0,0) clicks=1 flags=0x0"},
      {{0, 2}, "mouse leftDragged 0 (0,0) clicks=1 flags=0x0"},
      {{1, 2}, "mouse otherDragged 2 (0,0) clicks=1 flags=0x0"},
  };
  for (const Case& c : cases) {
    backend->withState([&](BackendState& s) { s.pressedButtons = c.held; });
    auto before = fp.events->events().size();
    EXPECT_EQ(ask(R"({"type":"pointer","x":0,"y":0})"), ok());
    auto ev = fp.events->events();
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back(), c.event);
  }
}

TEST_F(Input, ButtonsCarryTheirClicksAndAreTrackedBeforePosting) {
  EXPECT_EQ(ask(R"({"type":"button","x":0,"y":0,"button":0,"down":true,"clicks":2})"), ok());
  EXPECT_EQ(ask(R"({"type":"button","x":1,"y":1,"button":2,"down":true,"clicks":1})"), ok());
  EXPECT_EQ(ask(R"({"type":"button","x":1,"y":1,"button":1,"down":true,"clicks":3})"), ok());
  EXPECT_EQ(buttons(), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(ask(R"({"type":"button","x":0,"y":0,"button":0,"down":false,"clicks":2})"), ok());
  EXPECT_EQ(buttons(), (std::set<int>{1, 2}));
  // A failed event leaves the set as the viewer sees it; the release makes up for it.
  fp.events->failAll(true);
  EXPECT_EQ(ask(R"({"type":"button","x":0,"y":0,"button":0,"down":true,"clicks":1})"), error(Text::buttonFailed));
  EXPECT_EQ(buttons(), (std::set<int>{0, 1, 2}));
  fp.events->failAll(false);
  fp.events->setCursor({7, 8});
  EXPECT_EQ(ask(R"({"type":"release"})"), ok());
  EXPECT_TRUE(buttons().empty());
  auto ev = fp.events->events();
  EXPECT_EQ(Events(ev.begin(), ev.begin() + 4),
            (Events{"mouse leftDown 0 (0,0) clicks=2 flags=0x0", "mouse rightDown 1 (1511,981) clicks=1 flags=0x0",
                    "mouse otherDown 2 (1511,981) clicks=3 flags=0x0", "mouse leftUp 0 (0,0) clicks=2 flags=0x0"}));
  EXPECT_EQ(std::set<std::string>(ev.begin() + 4, ev.end()),
            (std::set<std::string>{"mouse leftUp 0 (7,8) clicks=1 flags=0x0", "mouse otherUp 2 (7,8) clicks=1 flags=0x0",
                                   "mouse rightUp 1 (7,8) clicks=1 flags=0x0"}));
}

TEST_F(Input, ScrollRoundsHalvesAwayFromZeroAndClamps) {
  struct Case {
    const char* request;
    const char* event;
  };
  const std::vector<Case> cases = {
      {R"({"type":"scroll","dx":0.5,"dy":-0.5})", "scroll 1 -1 flags=0x0"},
      {R"({"type":"scroll","dx":0,"dy":1e12})", "scroll -2147483648 0 flags=0x0"},
      {R"({"type":"scroll","dx":-1e300,"dy":0})", "scroll 0 2147483647 flags=0x0"},
      {R"({"type":"scroll","dx":2.4,"dy":-2.6})", "scroll 3 -2 flags=0x0"},
      {R"({"type":"scroll","dx":-0.4,"dy":0.49})", "scroll 0 0 flags=0x0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.request), ok()) << c.request;
    EXPECT_EQ(fp.events->events().back(), c.event) << c.request;
  }
}

TEST_F(Input, KeysCarryTheFlagsOfTheHeldModifiers) {
  EXPECT_EQ(key("ShiftLeft", true), ok());
  EXPECT_EQ(key("KeyA", true), ok());
  EXPECT_EQ(key("KeyA", true, true), ok());
  EXPECT_EQ(key("KeyA", false), ok());
  EXPECT_EQ(key("ShiftLeft", false), ok());
  EXPECT_EQ(key("ControlRight", true), ok());
  EXPECT_EQ(key("AltRight", true), ok());
  EXPECT_EQ(key("MetaLeft", true), ok());
  EXPECT_EQ(key("ShiftRight", true), ok());
  EXPECT_EQ(key("Space", true), ok());
  EXPECT_EQ(keys(), (std::set<std::uint16_t>{62, 61, 55, 60, 49}));
  EXPECT_EQ(fp.events->events(),
            (Events{"key 56 down flags=0x20000", "key 0 down flags=0x20000", "key 0 down repeat flags=0x20000",
                    "key 0 up flags=0x20000", "key 56 up flags=0x0", "key 62 down flags=0x40000",
                    "key 61 down flags=0xc0000", "key 55 down flags=0x1c0000", "key 60 down flags=0x1e0000",
                    "key 49 down flags=0x1e0000"}));
}

TEST_F(Input, ReleaseWithNothingHeldPostsNothing) {
  EXPECT_EQ(ask(R"({"type":"release"})"), ok());
  EXPECT_TRUE(fp.events->events().empty());
}

TEST_F(Input, TextIsCutIntoChunksThatKeepSurrogatePairs) {
  struct Case {
    std::string text;
    Events events;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two units
  const std::vector<Case> cases = {
      {"", {}},
      {std::string(64, 'a'), {"text 64 units"}},
      {std::string(65, 'a'), {"text 64 units", "text 1 units"}},
      {std::string(129, 'a'), {"text 64 units", "text 64 units", "text 1 units"}},
      {std::string(63, 'a') + emoji + "b", {"text 63 units", "text 3 units"}},
      {std::string(62, 'a') + emoji + "b", {"text 64 units", "text 1 units"}},
      {std::string(63, 'a') + emoji, {"text 63 units", "text 2 units"}},
  };
  for (const Case& c : cases) {
    auto before = fp.events->events().size();
    EXPECT_EQ(ask(kit::json::dump({{"type", "text"}, {"text", c.text}})), ok()) << c.text;
    auto ev = fp.events->events();
    EXPECT_EQ(Events(ev.begin() + long(before), ev.end()), c.events) << c.text;
  }
}

TEST_F(Input, TextCountsUserPerceivedCharacters) {
  const std::string eAcute = "e\xCC\x81";                                          // e + combining acute
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";       // woman ZWJ girl
  std::string combined, families;
  for (int i = 0; i < 2000; ++i) combined += eAcute, families += family;
  EXPECT_EQ(ask(kit::json::dump({{"type", "text"}, {"text", combined}})), ok());
  EXPECT_EQ(ask(kit::json::dump({{"type", "text"}, {"text", families}})), ok());
  EXPECT_EQ(ask(kit::json::dump({{"type", "text"}, {"text", combined + "x"}})), error(Text::invalidText));
  EXPECT_EQ(ask(kit::json::dump({{"type", "text"}, {"text", families + family}})), error(Text::invalidText));
  EXPECT_EQ(ask(kit::json::dump({{"type", "text"}, {"text", std::string(2000, 'x')}})), ok());
}

TEST_F(Input, TextReleasesHeldInputFirst) {
  EXPECT_EQ(key("ShiftLeft", true), ok());
  EXPECT_EQ(ask(R"({"type":"text","text":"a"})"), ok());
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(fp.events->events(), (Events{"key 56 down flags=0x20000", "key 56 up flags=0x0", "text 1 units"}));
}

TEST_F(Input, EventsThatCannotBeMadeSayWhichFailed) {
  fp.events->failAll(true);
  EXPECT_EQ(ask(R"({"type":"pointer","x":0,"y":0})"), error(Text::pointerFailed));
  EXPECT_EQ(ask(R"({"type":"scroll","dx":0,"dy":0})"), error(Text::scrollFailed));
  EXPECT_EQ(key("KeyA", true), error(Text::keyFailed));
  EXPECT_EQ(keys(), (std::set<std::uint16_t>{0}));
  EXPECT_EQ(ask(R"({"type":"text","text":"a"})"), error(Text::textFailed));
  EXPECT_EQ(ask(R"({"type":"text","text":""})"), ok());
}

TEST_F(Input, TheKeyTableHoldsEightyOneDistinctKeys) {
  std::size_t n = 0;
  const KeyName* table = keyNames(n);
  ASSERT_EQ(n, 81u);
  std::set<std::string_view> codes;
  std::set<std::uint16_t> keyCodes;
  for (std::size_t i = 0; i < n; ++i) {
    codes.insert(table[i].code);
    keyCodes.insert(table[i].keyCode);
    EXPECT_EQ(keyCodeForName(table[i].code), table[i].keyCode);
  }
  EXPECT_EQ(codes.size(), 81u);
  EXPECT_EQ(keyCodes.size(), 81u);
  EXPECT_EQ(keyCodeForName("KeyB"), 11);
  EXPECT_EQ(keyCodeForName("Escape"), 53);
  EXPECT_EQ(keyCodeForName("F10"), 109);
  EXPECT_EQ(keyCodeForName("Delete"), 117);
  EXPECT_EQ(keyCodeForName("Digit5"), 23);
  EXPECT_FALSE(keyCodeForName("CapsLock"));
  EXPECT_FALSE(keyCodeForName(""));
}

}  // namespace
