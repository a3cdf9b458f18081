// The desktop clipboard over the fake store: the choice of content, the limits, the
// validation table and the failures, each with its text.
#include <gtest/gtest.h>

#include "clipboard_images.hpp"
#include "desktop/clipboard/desktop_clipboard.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "kit/base64.hpp"

namespace {

using larkspire::desktop::ClipboardType;
using larkspire::desktop::DesktopClipboard;
using larkspire::desktop::fake::FakeClipboardStore;
using lk::test::Bytes;
using nlohmann::json;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Clipboard : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClipboardStore> store = std::make_shared<FakeClipboardStore>();
  DesktopClipboard clipboard{store};

  std::string readFailure() {
    try {
      clipboard.readClipboard();
    } catch (const DesktopClipboard::Failure& f) {
      return f.message();
    }
    return "(no failure)";
  }
  std::string writeFailure(const json& request) {
    try {
      clipboard.writeClipboard(request);
    } catch (const DesktopClipboard::Failure& f) {
      return f.message();
    }
    return "";
  }
  static json write(const std::string& mime, const Bytes& b) {
    return {{"type", "clipboard_write"}, {"mime", mime}, {"data", kit::base64::encode(b)}};
  }
};

TEST_F(Clipboard, ReadPrefersTextThenPngThenTiff) {
  Bytes png = lk::test::makePng(8, 4);
  store->set({{ClipboardType::text, bytesOf("h\xc3\xa9llo")}, {ClipboardType::png, png}});
  EXPECT_EQ(clipboard.readClipboard(), (json{{"mime", "text/plain"}, {"data", "aMOpbGxv"}}));

  store->set({{ClipboardType::png, png}, {ClipboardType::tiff, lk::test::makeTiff(3, 3)}});
  EXPECT_EQ(clipboard.readClipboard(), (json{{"mime", "image/png"}, {"data", kit::base64::encode(png)}}));

  store->set({{ClipboardType::tiff, lk::test::makeTiff(300, 200)}});
  json got = clipboard.readClipboard();
  EXPECT_EQ(got["mime"], "image/png");
  Bytes converted = *kit::base64::decode(got["data"].get<std::string>());
  EXPECT_EQ(lk::test::be32at(converted, 16), 300u);
  EXPECT_EQ(lk::test::be32at(converted, 20), 200u);
  EXPECT_NO_THROW(DesktopClipboard::validateClipboardData(converted, "image/png"));
}

TEST_F(Clipboard, ReadFailures) {
  EXPECT_EQ(readFailure(), "Mac 剪贴板中没有可读取的文字或图片");

  store->set({{ClipboardType::tiff, bytesOf("II*\0 not really a tiff")}});
  EXPECT_EQ(readFailure(), "剪贴板图片尺寸超过限制");
  store->set({{ClipboardType::tiff, lk::test::makeTiff(16385, 1)}});
  EXPECT_EQ(readFailure(), "剪贴板图片尺寸超过限制");
  store->set({{ClipboardType::tiff, Bytes(DesktopClipboard::kTiffLimit + 1, 0)}});
  EXPECT_EQ(readFailure(), "剪贴板图片尺寸超过限制");

  store->set({{ClipboardType::text, Bytes(DesktopClipboard::kTextLimit + 1, 'a')}});
  EXPECT_EQ(readFailure(), "剪贴板内容超出大小限制");
  store->set({{ClipboardType::text, bytesOf(std::string_view("a\0b", 3))}});
  EXPECT_EQ(readFailure(), "剪贴板文字不是有效 UTF-8，或含空字符");

  store->set({{ClipboardType::text, bytesOf("abc")}});
  store->changeOnNextRead();
  EXPECT_EQ(readFailure(), "剪贴板已改变，请重试");
  EXPECT_EQ(clipboard.readClipboard()["data"], "YWJj");

  // An owner that never answers costs the read budget, then reads as nothing.
  store->setSilent(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(readFailure(), "Mac 剪贴板中没有可读取的文字或图片");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST_F(Clipboard, ValidationTable) {
  Bytes png = lk::test::makePng(16, 16);
  Bytes truncated(png.begin(), png.end() - 20);
  Bytes badCrc = png;
  badCrc[png.size() - 20] ^= 0xff;  // inside the image data
  struct Case {
    const char* name;
    std::string mime;
    Bytes content;
    const char* failure;  // "": valid
  } cases[] = {
      {"text", "text/plain", bytesOf("你好"), ""},
      {"empty text", "text/plain", {}, ""},
      {"NUL", "text/plain", bytesOf(std::string_view("a\0", 2)), "剪贴板文字不是有效 UTF-8，或含空字符"},
      {"not UTF-8", "text/plain", {0xff, 0x41}, "剪贴板文字不是有效 UTF-8，或含空字符"},
      {"jpeg", "image/jpeg", {0xff, 0xd8}, "剪贴板只支持 text/plain 或 image/png"},
      {"text too long", "text/plain", Bytes(1'048'577, 'a'), "剪贴板内容超出大小限制"},
      {"png too long", "image/png", Bytes(4'194'305, 0), "剪贴板内容超出大小限制"},
      {"png", "image/png", png, ""},
      {"16384 x 1024", "image/png", lk::test::makePng(16384, 1024), ""},
      {"16384 x 1025", "image/png", lk::test::makePng(16384, 1025), "剪贴板图片不是有效 PNG，或尺寸超过限制"},
      {"animated", "image/png", lk::test::withAnimationChunk(png), "剪贴板图片不是有效 PNG，或尺寸超过限制"},
      {"truncated", "image/png", truncated, "剪贴板图片不是有效 PNG，或尺寸超过限制"},
      {"bad checksum", "image/png", badCrc, "剪贴板图片不是有效 PNG，或尺寸超过限制"},
      {"32 bytes", "image/png", Bytes(png.begin(), png.begin() + 32), "剪贴板图片不是有效 PNG，或尺寸超过限制"},
  };
  for (const auto& c : cases) {
    std::string failure;
    try {
      DesktopClipboard::validateClipboardData(c.content, c.mime);
    } catch (const DesktopClipboard::Failure& f) {
      failure = f.message();
    }
    EXPECT_EQ(failure, c.failure) << c.name;
  }
}

TEST_F(Clipboard, WriteChecksBeforeTouchingTheClipboard) {
  store->set({{ClipboardType::text, bytesOf("before")}});
  const auto before = store->items();
  std::string b64 = kit::base64::encode(bytesOf("abc"));
  struct Case {
    const char* name;
    json request;
    const char* failure;
  } cases[] = {
      {"jpeg", write("image/jpeg", {0xff, 0xd8}), "剪贴板只支持 text/plain 或 image/png"},
      {"line break", {{"mime", "text/plain"}, {"data", "YW\nJj"}}, "剪贴板数据无效"},
      {"no mime", {{"data", b64}}, "剪贴板数据无效"},
      {"data not text", {{"mime", "text/plain"}, {"data", 5}}, "剪贴板数据无效"},
      {"too long", {{"mime", "image/png"}, {"data", std::string(5'592'409, 'A')}}, "剪贴板数据无效"},
      {"NUL", write("text/plain", bytesOf(std::string_view("a\0", 2))), "剪贴板文字不是有效 UTF-8，或含空字符"},
      {"bad png", write("image/png", Bytes(64, 1)), "剪贴板图片不是有效 PNG，或尺寸超过限制"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeFailure(c.request), c.failure) << c.name;
  EXPECT_EQ(store->items(), before);
  EXPECT_EQ(store->writes(), 0);

  store->refuseWrites(true);
  EXPECT_EQ(writeFailure(write("text/plain", bytesOf("x"))), "写入 Mac 剪贴板失败");
  store->refuseWrites(false);

  EXPECT_EQ(writeFailure(write("text/plain", bytesOf("你好"))), "");
  EXPECT_EQ(store->items().at(ClipboardType::text), bytesOf("你好"));
}

TEST_F(Clipboard, LargestPngWritesWhole) {
  // Noise at 1024 × 1020 makes a file just under 4 MiB.
  Bytes big = lk::test::makePng(1024, 1020, true);
  ASSERT_LE(big.size(), DesktopClipboard::kPngLimit);
  ASSERT_GT(big.size(), 4'000'000u);
  EXPECT_EQ(writeFailure(write("image/png", big)), "");
  EXPECT_EQ(store->items().at(ClipboardType::png), big);
}

}  // namespace
