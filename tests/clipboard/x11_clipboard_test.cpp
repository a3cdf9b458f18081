// The engine's clipboard on a real X server: other programs (xclip, an owner that never
// answers) on one side, clipboard_read and clipboard_write through the engine on the other.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "../desktop/input_receiver_client.hpp"
#include "clipboard_images.hpp"
#include "desktop/backend.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "kit/base64.hpp"
#include "kit/json.hpp"
#include "process.hpp"
#include "xvfb.hpp"

namespace {

using namespace larkspire::desktop;
using namespace std::chrono_literals;
using lk::test::Bytes;
using kit::json::Json;
using Clock = std::chrono::steady_clock;

const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0E, 'Q', 'V', 'R', 'T', 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xD9};

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_REQUIRE_XVFB(x_);
    auto capture = std::make_unique<fake::FakeCapture>();
    auto* cap = capture.get();
    backend_ = std::make_unique<DesktopBackend>(makeX11Platform(x_.display().c_str()), std::move(capture));
    backend_->startSharing(backend_->platform().display->mainDisplay(), 1920, 0.62, 30);
    ASSERT_EQ(ask(R"({"type":"begin"})"), R"({"ok":true})");
    cap->setFrame(kJpeg);  // the picture is not what these tests look at
    ASSERT_EQ(ask(R"({"type":"control","enabled":true})"), R"({"enabled":true,"ok":true})");
    c_ = xcb_connect(x_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    const char name[] = "CLIPBOARD";
    auto* a = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    clipboard_ = a->atom;
    std::free(a);
  }
  void TearDown() override {
    backend_.reset();
    if (c_) xcb_disconnect(c_);
  }

  std::string ask(const std::string& request) {
    return backend_->handleRequest({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}).str();
  }
  Json read() { return kit::json::parse(ask(R"({"type":"clipboard_read"})")); }
  std::string write(const std::string& mime, const Bytes& b) {
    return ask(kit::json::dump({{"type", "clipboard_write"}, {"mime", mime}, {"data", kit::base64::encode(b)}}));
  }
  xcb_window_t owner() {
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    xcb_window_t w = r ? r->owner : 0;
    std::free(r);
    return w;
  }
  // A shell line run on the test's display (xclip forks and serves in the background).
  lk::test::RunResult sh(const std::string& line) {
    return lk::test::runProgram("/bin/sh", {"-c", line}, {{"DISPLAY", x_.display()}});
  }
  // xclip takes the selection from a file; returns once it owns it.
  void xclipOwns(const std::string& args, const Bytes& content, xcb_window_t previous = 0) {
    std::string path = tmp("in");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    ASSERT_EQ(sh("xclip -selection clipboard " + args + " -i " + path + " >/dev/null 2>&1").status, 0);
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (xcb_window_t w = owner(); w && w != previous) return;
    FAIL() << "xclip never took the clipboard";
  }
  std::string tmp(const std::string& name) {
    std::string dir = ::testing::TempDir();
    return dir + "/lk-clip-" + std::to_string(getpid()) + "-" + name;
  }
  Bytes xclipOut(const std::string& target) {
    auto r = sh("xclip -selection clipboard -o -t " + target);
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
  }

  lk::test::Xvfb x_;
  std::unique_ptr<DesktopBackend> backend_;
  xcb_connection_t* c_ = nullptr;
  xcb_atom_t clipboard_ = 0;
};

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(X11Clipboard, ReadsWhatAnotherProgramCopied) {
  ASSERT_EQ(sh("printf 'h\\303\\251llo' | xclip -selection clipboard -l 1 >/dev/null 2>&1").status, 0);
  for (auto until = Clock::now() + 5s; !owner() && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ask(R"({"type":"clipboard_read"})"), R"({"data":"aMOpbGxv","mime":"text/plain"})");

  // An image over xclip's 1 MiB chunk, so that it comes in INCR chunks; kept well
  // inside what a loaded machine moves within the read's time limit.
  Bytes png = lk::test::makePng(1024, 300, true);
  ASSERT_GT(png.size(), 1'100'000u);
  xclipOwns("-t image/png", png, owner());
  Json got = read();
  EXPECT_EQ(got.value("mime", ""), "image/png") << got.dump().substr(0, 200);
  EXPECT_EQ(*kit::base64::decode(got.value("data", "")), png);

  // A TIFF only (a screenshot, say) arrives as PNG.
  xclipOwns("-t image/tiff", lk::test::makeTiff(640, 480), owner());
  got = read();
  ASSERT_EQ(got.value("mime", ""), "image/png") << got.dump().substr(0, 200);
  Bytes converted = *kit::base64::decode(got.value("data", ""));
  EXPECT_EQ(lk::test::be32at(converted, 16), 640u);
  EXPECT_EQ(lk::test::be32at(converted, 20), 480u);

  // Text that is not UTF-8 comes back refused, in this engine's words.
  xclipOwns("-t UTF8_STRING", {0x61, 0xff}, owner());
  EXPECT_EQ(read(), (Json{{"error", "剪贴板文字不是有效 UTF-8，或含空字符"}}));
}

TEST_F(X11Clipboard, OthersReadWhatTheEngineWrote) {
  for (const Bytes& png : {lk::test::makePng(20, 10), lk::test::makePng(1024, 1020, true)}) {
    ASSERT_EQ(write("image/png", png), R"({"ok":true})");
    EXPECT_EQ(xclipOut("image/png"), png) << png.size();
    std::string targets(reinterpret_cast<const char*>(xclipOut("TARGETS").data()), xclipOut("TARGETS").size());
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
  }
  ASSERT_GE(sizeof(std::size_t), 8u);

  ASSERT_EQ(write("text/plain", bytesOf("你好 abc")), R"({"ok":true})");
  EXPECT_EQ(xclipOut("UTF8_STRING"), bytesOf("你好 abc"));
  EXPECT_EQ(xclipOut("text/plain\\;charset=utf-8"), bytesOf("你好 abc"));
  auto targets = xclipOut("TARGETS");
  std::string t(targets.begin(), targets.end());
  for (const char* want : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
    EXPECT_NE(t.find(want), std::string::npos) << want << " in " << t;
  // No Latin-1 form of 你: STRING is refused rather than garbled.
  EXPECT_NE(sh("xclip -selection clipboard -o -t STRING").status, 0);
  ASSERT_EQ(write("text/plain", bytesOf("caf\xc3\xa9")), R"({"ok":true})");
  EXPECT_EQ(xclipOut("STRING"), (Bytes{'c', 'a', 'f', 0xe9}));

  // Our own content reads back from memory; a refused write leaves it as it was.
  EXPECT_EQ(ask(R"({"type":"clipboard_read"})"), R"({"data":"Y2Fmw6k=","mime":"text/plain"})");
  EXPECT_EQ(write("image/jpeg", {0xff, 0xd8}), R"({"error":"剪贴板只支持 text/plain 或 image/png"})");
  EXPECT_EQ(xclipOut("UTF8_STRING"), bytesOf("caf\xc3\xa9"));

  // Another program's copy replaces ours: the next read is theirs.
  xclipOwns("", bytesOf("theirs"), owner());
  EXPECT_EQ(ask(R"({"type":"clipboard_read"})"), R"({"data":"dGhlaXJz","mime":"text/plain"})");
}

TEST_F(X11Clipboard, AnOwnerThatNeverAnswersCostsAtMostTheBudget) {
  lk::test::InputReceiver silent(SILENT_OWNER, x_.display());
  ASSERT_TRUE(silent.waitForLine("ready"));
  auto t0 = Clock::now();
  EXPECT_EQ(ask(R"({"type":"clipboard_read"})"), R"({"error":"Mac 剪贴板中没有可读取的文字或图片"})");
  auto readTime = Clock::now() - t0;
  EXPECT_LT(readTime, 4s);  // the read budget and a busy machine's lateness, not a hang
  EXPECT_GT(readTime, 1s);  // it did wait for the owner
  t0 = Clock::now();
  Json status = kit::json::parse(ask(R"({"type":"status"})"));
  EXPECT_LT(Clock::now() - t0, 1s);  // not held up behind another read budget
  EXPECT_TRUE(status.is_object());

  // Writing takes the selection from it at once.
  ASSERT_EQ(write("text/plain", bytesOf("mine")), R"({"ok":true})");
  EXPECT_EQ(xclipOut("UTF8_STRING"), bytesOf("mine"));
}

}  // namespace
