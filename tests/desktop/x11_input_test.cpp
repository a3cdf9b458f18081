// Input injection on a real X server: an Xvfb of the test's own with an application window
// (input-receiver) that reports what it gets, and the server's own view of held keys,
// auto-repeat and the keyboard mapping.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/backend.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/x11/x11_event_sink.hpp"
#include "desktop/texts.hpp"
#include "input_receiver_client.hpp"
#include "kit/json.hpp"
#include "process.hpp"
#include "xvfb.hpp"

namespace {

using namespace larkspire::desktop;
using lk::test::InputReceiver;
using lk::test::Xvfb;
using Lines = std::vector<std::string>;

const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xD9};
constexpr xcb_keycode_t kKeycodeA = 38;  // evdev KEY_A + 8

std::string decodeHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// What the application typed: the text of every key press, Return as a line break.
std::string typed(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.rfind("key press", 0) != 0) continue;
    std::string t = decodeHex(l.substr(l.find("text=") + 5));
    out += t == "\r" ? "\n" : t;
  }
  return out;
}

// 48 distinct Chinese characters, every fifth followed by "ab": more characters than the
// keymap has free keycodes, twice over, so that borrowed keycodes are mapped again.
std::string manyChinese() {
  std::string out;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 48; ++cp) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
    if (cp % 5 == 0) out += "ab";
  }
  return out;
}

std::size_t countPrefix(const Lines& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_REQUIRE_XVFB(x_);
    receiver_ = std::make_unique<InputReceiver>(INPUT_RECEIVER, x_.display());
    ASSERT_TRUE(receiver_->waitForLine("ready"));
    receiver_->clear();
    startEngine();
    c_ = xcb_connect(x_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
  }
  void startEngine() {
    backend_.reset();
    auto capture = std::make_unique<fake::FakeCapture>();
    capture_ = capture.get();
    backend_ = std::make_unique<DesktopBackend>(makeX11Platform(x_.display().c_str()), std::move(capture));
    backend_->startSharing(backend_->platform().display->mainDisplay(), 1920, 0.62, 30);
    ASSERT_EQ(ask(R"({"type":"begin"})"), ok());
    // The capture is not what these tests look at: its frame is set by hand.
    capture_->setFrame(kJpeg);
    ASSERT_EQ(ask(R"({"type":"control","enabled":true})"), R"({"enabled":true,"ok":true})");
  }
  void TearDown() override {
    backend_.reset();
    if (c_) xcb_disconnect(c_);
  }

  std::string ask(const std::string& request) {
    return backend_->handleRequest({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}).str();
  }
  std::string ok() { return R"({"ok":true})"; }
  std::string key(const std::string& code, bool down, bool repeat = false) {
    return ask(kit::json::dump({{"type", "key"}, {"code", code}, {"down", down}, {"repeat", repeat}}));
  }
  bool synced() { return dynamic_cast<x11::X11EventSink&>(*backend_->platform().events).sync(); }
  std::string tool(const std::string& path, const std::vector<std::string>& args) {
    auto r = lk::test::runProgram(path, args, {{"DISPLAY", x_.display()}});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return r.out;
  }
  bool anythingHeld() {
    auto* k = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    bool held = false;
    for (auto byte : k->keys) held |= byte != 0;
    std::free(k);
    auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root),
                                      nullptr);
    held |= (p->mask & 0x1f00) != 0;
    std::free(p);
    return held;
  }
  bool autoRepeats(xcb_keycode_t keycode) {
    auto* r = xcb_get_keyboard_control_reply(c_, xcb_get_keyboard_control(c_), nullptr);
    bool on = r->auto_repeats[keycode / 8] & (1u << (keycode % 8));
    std::free(r);
    return on;
  }

  Xvfb x_{"1280x720x24"};
  std::unique_ptr<InputReceiver> receiver_;
  fake::FakeCapture* capture_ = nullptr;
  std::unique_ptr<DesktopBackend> backend_;
  xcb_connection_t* c_ = nullptr;
};

TEST_F(X11Input, PointerReachesTheDisplaysLastPoint) {
  EXPECT_EQ(ask(R"({"type":"pointer","x":0,"y":1})"), ok());
  ASSERT_TRUE(synced());
  EXPECT_EQ(tool("/usr/bin/xdotool", {"getmouselocation"}).substr(0, 10), "x:0 y:719 ");
  EXPECT_TRUE(receiver_->waitForLine("motion 0 719 state=0x0"));
  EXPECT_EQ(ask(R"({"type":"pointer","x":1,"y":0.5})"), ok());
  EXPECT_TRUE(receiver_->waitForLine("motion 1279 360 "));  // 0.5 x 719 rounds up
}

TEST_F(X11Input, ShiftWithKeyATypesCapitalA) {
  EXPECT_EQ(key("ShiftLeft", true), ok());
  EXPECT_EQ(key("KeyA", true), ok());
  EXPECT_EQ(key("KeyA", false), ok());
  EXPECT_EQ(key("ShiftLeft", false), ok());
  ASSERT_TRUE(receiver_->waitFor([](const Lines& l) { return countPrefix(l, "key release") == 2; }));
  auto lines = receiver_->lines();
  EXPECT_EQ(typed(lines), "A");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "key press keycode=38 state=0x1 keysym=0x41 text=41"), lines.end());
  EXPECT_FALSE(anythingHeld());
}

TEST_F(X11Input, TextArrivesExactlyAndTheKeymapIsGivenBack) {
  const std::string before = tool("/usr/bin/xmodmap", {"-pke"});
  const std::vector<std::string> texts = {
      "H\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n",                                // Hé€😀 and a line break
      "Hello, World! 0123456789 ~`!@#$%^&*()_+-=[]{};':\"\\|,./<>?\tend",
      "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82"  // 你好，世界。
      "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\xAD\xE6\x96\x87\xE8\xBE\x93\xE5\x85\xA5",  // 你好中文输入
      manyChinese(),
  };
  for (const std::string& text : texts) {
    receiver_->clear();
    EXPECT_EQ(ask(kit::json::dump({{"type", "text"}, {"text", text}})), ok());
    EXPECT_TRUE(receiver_->waitFor([&](const Lines& l) { return typed(l).size() >= text.size(); }));
    const Lines lines = receiver_->lines();
    EXPECT_EQ(typed(lines), text) << ::testing::PrintToString(lines);
  }
  // The borrowed keycodes are given back a moment after the last of them typed.
  std::string after;
  for (int i = 0; i < 40 && (after = tool("/usr/bin/xmodmap", {"-pke"})) != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(after, before);
  EXPECT_FALSE(anythingHeld());
}

TEST_F(X11Input, TextArrivesExactlyWhenTheServerFallsBehind) {
  // The server stops for a while once the first key is out, as on a busy machine: the
  // keys and remaps sent meanwhile wait in its queue. A keycode's next remap must still
  // wait until the server has passed on the keys typed with its previous keysym.
  const std::string text = manyChinese();
  std::thread stall([&] {
    bool started = receiver_->waitForLine("key press");
    ::kill(x_.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(x_.pid(), SIGCONT);
    EXPECT_TRUE(started) << "waited 20 s for the text's first key";
  });
  EXPECT_EQ(ask(kit::json::dump({{"type", "text"}, {"text", text}})), ok());
  stall.join();
  EXPECT_TRUE(receiver_->waitFor([&](const Lines& l) { return typed(l).size() >= text.size(); }))
      << "waited for " << text.size() << " bytes of typed text";
  const Lines lines = receiver_->lines();
  EXPECT_EQ(typed(lines), text) << ::testing::PrintToString(lines);
}

TEST_F(X11Input, AHeldButtonDragsAndControlOffReleasesEverything) {
  EXPECT_EQ(ask(R"({"type":"button","x":0.5,"y":0.5,"button":0,"down":true,"clicks":1})"), ok());
  EXPECT_EQ(key("KeyA", true), ok());
  EXPECT_EQ(ask(R"({"type":"pointer","x":0.25,"y":0.25})"), ok());
  ASSERT_TRUE(receiver_->waitForLine("motion 320 180 state=0x100"));
  EXPECT_TRUE(receiver_->waitForLine("press button=1 "));
  ASSERT_TRUE(synced());
  // While the viewer holds a key the server does not repeat it.
  EXPECT_FALSE(autoRepeats(kKeycodeA));
  EXPECT_TRUE(anythingHeld());

  EXPECT_EQ(ask(R"({"type":"control","enabled":false})"), R"({"enabled":false,"ok":true})");
  EXPECT_TRUE(receiver_->waitForLine("release button=1 state=0x100"));
  EXPECT_TRUE(receiver_->waitForLine("key release keycode=38 "));
  ASSERT_TRUE(synced());
  EXPECT_FALSE(anythingHeld());
  EXPECT_TRUE(autoRepeats(kKeycodeA));
}

TEST_F(X11Input, ARepeatIsAReleaseAndAPressAndEndLetsGo) {
  EXPECT_EQ(key("KeyA", true), ok());
  EXPECT_EQ(key("KeyA", true, true), ok());
  EXPECT_EQ(key("KeyA", true, true), ok());
  ASSERT_TRUE(receiver_->waitFor([](const Lines& l) { return countPrefix(l, "key press keycode=38") == 3; }));
  EXPECT_EQ(countPrefix(receiver_->lines(), "key release keycode=38"), 2u);
  EXPECT_EQ(ask(R"({"type":"end"})"), ok());
  EXPECT_TRUE(receiver_->waitFor([](const Lines& l) { return countPrefix(l, "key release keycode=38") == 3; }));
  ASSERT_TRUE(synced());
  EXPECT_FALSE(anythingHeld());
  EXPECT_TRUE(autoRepeats(kKeycodeA));
}

TEST_F(X11Input, WheelStepsAndTheOtherButtons) {
  EXPECT_EQ(ask(R"({"type":"scroll","dx":0,"dy":120})"), ok());   // two steps down
  EXPECT_EQ(ask(R"({"type":"scroll","dx":-30,"dy":0})"), ok());   // not yet a step
  EXPECT_EQ(ask(R"({"type":"scroll","dx":-30,"dy":-50})"), ok()); // one left, one up
  EXPECT_EQ(ask(R"({"type":"button","x":0,"y":0,"button":1,"down":true,"clicks":1})"), ok());
  EXPECT_EQ(ask(R"({"type":"button","x":0,"y":0,"button":1,"down":false,"clicks":1})"), ok());
  EXPECT_EQ(ask(R"({"type":"button","x":0,"y":0,"button":2,"down":true,"clicks":2})"), ok());
  EXPECT_EQ(ask(R"({"type":"button","x":0,"y":0,"button":2,"down":false,"clicks":2})"), ok());
  ASSERT_TRUE(receiver_->waitForLine("release button=3 "));
  Lines presses;
  for (const auto& l : receiver_->lines())
    if (l.rfind("press button=", 0) == 0) presses.push_back(l.substr(0, l.find(' ', 6)));
  EXPECT_EQ(presses, (Lines{"press button=5", "press button=5", "press button=4", "press button=6",
                            "press button=2", "press button=3"}));
}

TEST_F(X11Input, AServerWithOtherKeycodesIsTypedOnByKeysym) {
  // The older xfree86 numbering: A stays at 38, Up moves from 111 to 98.
  tool("/bin/sh", {"-c", "setxkbmap -keycodes xfree86 -print | xkbcomp -w0 - \"$DISPLAY\""});
  ASSERT_NE(tool("/usr/bin/xmodmap", {"-pke"}).find("keycode  98 = Up"), std::string::npos);
  startEngine();
  EXPECT_EQ(key("ArrowUp", true), ok());
  EXPECT_EQ(key("ArrowUp", false), ok());
  EXPECT_EQ(key("ShiftRight", true), ok());
  EXPECT_EQ(key("KeyA", true), ok());
  EXPECT_EQ(key("KeyA", false), ok());
  EXPECT_EQ(key("ShiftRight", false), ok());
  ASSERT_TRUE(receiver_->waitFor([](const Lines& l) { return countPrefix(l, "key release") == 3; }));
  auto lines = receiver_->lines();
  EXPECT_EQ(countPrefix(lines, "key press keycode=98 state=0x0 keysym=0xff52"), 1u);
  EXPECT_EQ(typed(lines), "A");
  EXPECT_FALSE(anythingHeld());
}

TEST_F(X11Input, NothingArrivesWhileControlIsOff) {
  EXPECT_EQ(ask(R"({"type":"control","enabled":false})"), R"({"enabled":false,"ok":true})");
  larkspire::app_settings::setLanguage(larkspire::app_settings::Language::en);
  EXPECT_EQ(key("KeyA", true), R"({"error":"Control is not enabled on the host"})");
  larkspire::app_settings::setLanguage(larkspire::app_settings::Language::zh);
  EXPECT_EQ(key("KeyA", false), R"({"error":"服务端未启用控制"})");
  EXPECT_EQ(ask(R"({"type":"text","text":"x"})"), R"({"error":"服务端未启用控制"})");
  ASSERT_TRUE(synced());
  EXPECT_FALSE(receiver_->waitForLine("key", std::chrono::milliseconds(300)));
  EXPECT_FALSE(anythingHeld());
}

}  // namespace
