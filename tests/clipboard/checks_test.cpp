// The host's clipboard checks and the strict Base64 they rely on.
#include <gtest/gtest.h>

#include <string>

#include "clipboard.hpp"
#include "kit/base64.hpp"

namespace {

using lk::clipboard::validate;

std::string bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string png_head(std::uint32_t w, std::uint32_t h, std::size_t size = 64) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xff);
  s.resize(size, '\0');
  return s;
}

TEST(Base64, EncodesAndDecodesEveryTailLength) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "h\xc3\xa9llo"}) {
    std::string text = kit::base64::encode(s);
    EXPECT_EQ(text.size(), kit::base64::encoded_length(s.size()));
    auto back = kit::base64::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(bytes(*back), s);
  }
  EXPECT_EQ(kit::base64::encode(std::string("h\xc3\xa9llo")), "aMOpbGxv");
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  EXPECT_EQ(bytes(*kit::base64::decode(kit::base64::encode(all))), all);
}

TEST(Base64, RefusesEverythingButTheCanonicalText) {
  for (const char* bad : {"aMOp\nbGxv", "aMOpbGxv\n", " aMOpbGxv", "aMOpbGx", "aMOpbGxv=", "YQ=", "Y===", "====",
                          "YQ=a", "Y=Q=", "YR==", "YWI=YWI=", "aMOp-Gxv", "aMOp_Gxv", "aMOp\rbGxv"})
    EXPECT_FALSE(kit::base64::decode(bad)) << bad;
  EXPECT_EQ(bytes(*kit::base64::decode("YQ==")), "a");
  EXPECT_EQ(bytes(*kit::base64::decode("YWI=")), "ab");
}

TEST(ClipboardChecks, Table) {
  struct Case {
    std::string type, bytes;
    const char* error;  // null: valid
  } cases[] = {
      {"text/plain", "", nullptr},
      {"text/plain", "你好", nullptr},
      {"text/plain", std::string(1'048'576, 'a'), nullptr},
      {"text/plain", std::string(1'048'577, 'a'), "剪贴板内容超出大小限制"},
      {"text/plain", std::string("a\0b", 3), "剪贴板文字不能含空字符"},
      {"text/plain", "\xc0\xaf", "剪贴板文字不是有效 UTF-8"},
      {"text/plain", "\xed\xa0\x80", "剪贴板文字不是有效 UTF-8"},
      {"text/plain", "\xf4\x90\x80\x80", "剪贴板文字不是有效 UTF-8"},
      {"Text/Plain", "a", "剪贴板只支持 text/plain 或 image/png"},
      {"image/jpeg", "a", "剪贴板只支持 text/plain 或 image/png"},
      {"image/png", png_head(1, 1, 33), nullptr},
      {"image/png", png_head(1, 1, 32), "剪贴板图片不是有效 PNG"},
      {"image/png", png_head(16384, 1024), nullptr},
      {"image/png", png_head(16384, 1025), "剪贴板图片尺寸超过限制"},
      {"image/png", png_head(16385, 1), "剪贴板图片尺寸超过限制"},
      {"image/png", png_head(4097, 4097), "剪贴板图片尺寸超过限制"},
      {"image/png", png_head(0, 5), "剪贴板图片尺寸超过限制"},
      {"image/png", png_head(5, 0xffffffff), "剪贴板图片尺寸超过限制"},
      {"image/png", std::string(4'194'305, 'x'), "剪贴板内容超出大小限制"},
  };
  std::string not_ihdr = png_head(4, 4);
  not_ihdr[12] = 'i';
  for (const auto& c : cases) {
    auto e = validate(c.type, c.bytes);
    if (c.error) {
      ASSERT_TRUE(e) << c.type << " " << c.bytes.size();
      EXPECT_EQ(*e, c.error) << c.type << " " << c.bytes.size();
    } else {
      EXPECT_FALSE(e) << c.type << " " << *e;
    }
  }
  EXPECT_EQ(validate("image/png", not_ihdr).value_or(""), "剪贴板图片不是有效 PNG");
}

TEST(ClipboardChecks, ReadResponse) {
  using kit::json::Json;
  auto ok = lk::clipboard::read_response(Json{{"mime", "text/plain"}, {"data", "aMOpbGxv"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, "text/plain");
  EXPECT_EQ(ok->bytes, "h\xc3\xa9llo");
  struct Case {
    Json reply;
    const char* error;
  } cases[] = {
      {Json::array(), "剪贴板格式无效"},
      {Json{{"mime", 1}, {"data", ""}}, "剪贴板格式无效"},
      {Json{{"mime", "image/gif"}, {"data", ""}}, "剪贴板只支持 text/plain 或 image/png"},
      {Json{{"mime", "text/plain"}}, "剪贴板数据无效"},
      {Json{{"mime", "text/plain"}, {"data", "aMOp bGxv"}}, "剪贴板数据无效"},
      {Json{{"mime", "text/plain"}, {"data", std::string(1'398'108, 'A')}}, "剪贴板内容超出大小限制"},
      {Json{{"mime", "image/png"}, {"data", std::string(5'592'412, 'A')}}, "剪贴板内容超出大小限制"},
      {Json{{"mime", "image/png"}, {"data", kit::base64::encode(png_head(1, 1, 32))}}, "剪贴板图片不是有效 PNG"},
  };
  for (const auto& c : cases) {
    auto r = lk::clipboard::read_response(c.reply);
    ASSERT_FALSE(r) << c.reply.dump().substr(0, 80);
    EXPECT_EQ(r.error(), c.error) << c.reply.dump().substr(0, 80);
  }
}

TEST(ClipboardChecks, WriteRequestAndContentType) {
  EXPECT_EQ(lk::clipboard::write_request("text/plain", "h\xc3\xa9llo"),
            R"({"data":"aMOpbGxv","mime":"text/plain","type":"clipboard_write"})");
  using lk::clipboard::content_type_of;
  EXPECT_EQ(content_type_of(std::string_view("TEXT/PLAIN; charset=x")), "text/plain");
  EXPECT_EQ(content_type_of(std::string_view("  image/PNG  ")), "image/png");
  EXPECT_EQ(content_type_of(std::string_view(";text/plain")), "");
  EXPECT_EQ(content_type_of(std::nullopt), "");
}

}  // namespace
