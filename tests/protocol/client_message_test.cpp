#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol.hpp"

using namespace lk;
namespace t = lk::protocol_text;

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

std::string text_message(const std::string& text) {
  return kit::json::dump(kit::json::Json{{"type", "text"}, {"text", text}});
}

// A readable, valid message and the form the desktop engine receives it in.
struct Accepted {
  std::string in;
  std::string written;
};

// A message the session ends on, and the text it ends with.
struct Refused {
  std::string in;
  std::string_view text;
};

}  // namespace

TEST(ClientMessage, AcceptsEachVariantAndWritesExactlyItsMembers) {
  const Accepted cases[] = {
      {R"({"type":"frame"})", R"({"batch":false,"type":"frame"})"},
      {R"({"batch":true,"type":"frame"})", R"({"batch":true,"type":"frame"})"},
      {R"({"type":"stream","format":"hevc-fmp4"})", R"({"format":"hevc-fmp4","type":"stream"})"},
      {R"({"type":"stream","format":"jpeg"})", R"({"format":"jpeg","type":"stream"})"},
      {R"({"type":"video_ready","generation":4294967295})", R"({"generation":4294967295,"type":"video_ready"})"},
      {R"({"type":"ping"})", R"({"type":"ping"})"},
      {R"({"type":"ping","clientTime":9007199254740991})", R"({"clientTime":9007199254740991,"type":"ping"})"},
      {R"({"type":"ping","clientTime":0})", R"({"clientTime":0,"type":"ping"})"},
      {R"({"type":"control","enabled":true})", R"({"enabled":true,"type":"control"})"},
      {R"({"type":"release"})", R"({"type":"release"})"},
      {R"({"type":"pointer","x":1,"y":0})", R"({"type":"pointer","x":1.0,"y":0.0})"},
      {R"({"y":0.25,"type":"pointer","x":-0.0})", R"({"type":"pointer","x":-0.0,"y":0.25})"},
      {R"({"type":"button","x":0.5,"y":1,"button":2,"down":true,"clicks":3})",
       R"({"button":2,"clicks":3,"down":true,"type":"button","x":0.5,"y":1.0})"},
      {R"({"type":"button","x":0,"y":0,"button":0,"down":false,"clicks":1})",
       R"({"button":0,"clicks":1,"down":false,"type":"button","x":0.0,"y":0.0})"},
      {R"({"type":"scroll","dx":-120,"dy":120})", R"({"dx":-120.0,"dy":120.0,"type":"scroll"})"},
      {R"({"type":"scroll","dx":0.5,"dy":-3e1})", R"({"dx":0.5,"dy":-30.0,"type":"scroll"})"},
      {R"({"type":"key","code":"F10","down":true,"repeat":false})",
       R"({"code":"F10","down":true,"repeat":false,"type":"key"})"},
      {R"({"type":"key","code":"MetaRight","down":false,"repeat":true})",
       R"({"code":"MetaRight","down":false,"repeat":true,"type":"key"})"},
      {R"({"type":"text","text":"h\u00e9llo 你好"})", R"({"text":"héllo 你好","type":"text"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = decode_client_message(c.in);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(kit::json::dump(m->to_json()), c.written);
  }
}

TEST(ClientMessage, RefusesEachBadMessageWithItsText) {
  const std::string long_chinese = repeat("汉", 2000);  // 2,000 characters, 6,000 bytes
  const Refused cases[] = {
      // Not a readable message.
      {"", t::invalid_message},
      {"{", t::invalid_message},
      {"[]", t::invalid_message},
      {R"("frame")", t::invalid_message},
      {R"({"type":"frame"}{})", t::invalid_message},
      {"{}", t::invalid_message},
      {R"({"type":1})", t::invalid_message},
      {R"({"type":"Frame"})", t::invalid_message},
      {R"({"type":"hello"})", t::invalid_message},
      {R"({"type":"release","x":1})", t::invalid_message},
      {R"({"type":"release","type":"release"})", t::invalid_message},
      {R"({"type":"control","enabled":true,"enabled":false})", t::invalid_message},
      {R"({"type":"frame","batch":1})", t::invalid_message},
      {R"({"type":"frame","batch":null})", t::invalid_message},
      {R"({"type":"frame","format":"jpeg"})", t::invalid_message},
      {R"({"type":"stream"})", t::invalid_message},
      {R"({"type":"stream","format":"png"})", t::invalid_message},
      {R"({"type":"video_ready","generation":4294967296})", t::invalid_message},
      {R"({"type":"video_ready","generation":-1})", t::invalid_message},
      {R"({"type":"ping","clientTime":1.5})", t::invalid_message},
      {R"({"type":"ping","clientTime":1.0})", t::invalid_message},
      {R"({"type":"ping","clientTime":1e3})", t::invalid_message},
      {R"({"type":"ping","clientTime":-1})", t::invalid_message},
      {R"({"type":"ping","clientTime":18446744073709551616})", t::invalid_message},
      {R"({"type":"ping","clientTime":null})", t::invalid_message},
      {R"({"type":"control","enabled":"yes"})", t::invalid_message},
      {R"({"type":"pointer","x":"0.5","y":0})", t::invalid_message},
      {R"({"type":"pointer","x":0.5})", t::invalid_message},
      {R"({"type":"pointer","x":1e400,"y":0})", t::invalid_message},
      {R"({"type":"button","x":0.5,"y":0.5,"button":256,"down":true,"clicks":1})", t::invalid_message},
      {R"({"type":"button","x":0.5,"y":0.5,"button":1.0,"down":true,"clicks":1})", t::invalid_message},
      {R"({"type":"button","x":0.5,"y":0.5,"button":1,"down":true})", t::invalid_message},
      {R"({"type":"key","code":"KeyA","down":true})", t::invalid_message},
      {R"({"type":"text","text":1})", t::invalid_message},
      {"{\"type\":\"text\",\"text\":\"\xff\"}", t::invalid_message},
      // Readable but failing validation.
      {R"({"type":"ping","clientTime":9007199254740992})", t::bad_client_time},
      {R"({"type":"ping","clientTime":18446744073709551615})", t::bad_client_time},
      {R"({"type":"pointer","x":1.0000001,"y":0})", t::bad_position},
      {R"({"type":"pointer","x":0,"y":-0.0001})", t::bad_position},
      {R"({"type":"pointer","x":2,"y":0})", t::bad_position},
      {R"({"type":"button","x":1.5,"y":0,"button":3,"down":true,"clicks":0})", t::bad_position},
      {R"({"type":"button","x":0.5,"y":0.5,"button":3,"down":true,"clicks":1})", t::bad_button},
      {R"({"type":"button","x":0.5,"y":0.5,"button":0,"down":true,"clicks":0})", t::bad_button},
      {R"({"type":"button","x":0.5,"y":0.5,"button":0,"down":true,"clicks":4})", t::bad_button},
      {R"({"type":"scroll","dx":120.5,"dy":0})", t::bad_scroll},
      {R"({"type":"scroll","dx":0,"dy":-120.01})", t::bad_scroll},
      {R"({"type":"key","code":"keya","down":true,"repeat":false})", t::bad_key},
      {R"({"type":"key","code":"Key1","down":true,"repeat":false})", t::bad_key},
      {R"({"type":"key","code":"F13","down":true,"repeat":false})", t::bad_key},
      {R"({"type":"key","code":"Numpad1","down":true,"repeat":false})", t::bad_key},
      {R"({"type":"key","code":"enter","down":true,"repeat":false})", t::bad_key},
      {R"({"type":"key","code":"","down":true,"repeat":false})", t::bad_key},
      {text_message(repeat("a", 2001)), t::bad_text},
      {text_message(long_chinese + "a"), t::bad_text},  // 2,001 characters
      {text_message(repeat("😀", 1500) + "a"), t::bad_text},  // 1,501 characters, 6,001 bytes
      {R"({"type":"text","text":"a\u0000b"})", t::bad_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 120));
    auto m = decode_client_message(c.in);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), c.text);
  }
}

TEST(ClientMessage, TextLimitsAreInclusive) {
  EXPECT_TRUE(decode_client_message(text_message(repeat("汉", 2000))).ok());
  EXPECT_TRUE(decode_client_message(text_message(repeat("a", 2000))).ok());
  EXPECT_TRUE(decode_client_message(text_message(repeat("😀", 1500))).ok());  // 6,000 bytes
  EXPECT_TRUE(decode_client_message(text_message("")).ok());
}

TEST(ClientMessage, ReadGivesTheValuesTheSessionActsOn) {
  auto ping = ClientMessage::read(R"({"type":"ping"})");
  ASSERT_TRUE(ping);
  ASSERT_TRUE(ping->get<ClientMessage::Ping>());
  EXPECT_FALSE(ping->get<ClientMessage::Ping>()->client_time);
  EXPECT_FALSE(ping->is_input());

  auto frame = ClientMessage::read(R"({"type":"frame"})");
  ASSERT_TRUE(frame && frame->get<ClientMessage::Frame>());
  EXPECT_FALSE(frame->get<ClientMessage::Frame>()->batch);

  auto stream = ClientMessage::read(R"({"type":"stream","format":"hevc-fmp4"})");
  ASSERT_TRUE(stream && stream->get<ClientMessage::Stream>());
  EXPECT_EQ(stream->get<ClientMessage::Stream>()->format, MediaFormat::hevc_fmp4);

  for (const char* input : {R"({"type":"pointer","x":0,"y":0})", R"({"type":"text","text":"x"})",
                            R"({"type":"scroll","dx":0,"dy":0})"}) {
    auto m = ClientMessage::read(input);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is_input()) << input;
  }
  EXPECT_EQ(ClientMessage::read(R"({"type":"video_ready","generation":7})")->type(), "video_ready");
}

TEST(ClientMessage, KeyCodesAreTheEightyOneNamedOnes) {
  std::set<std::string_view> unique(key_codes.begin(), key_codes.end());
  EXPECT_EQ(unique.size(), 81u);
  EXPECT_EQ(key_codes.front(), "KeyA");
  for (char c = 'A'; c <= 'Z'; ++c) EXPECT_TRUE(is_key_code(std::string("Key") + c));
  for (char c = '0'; c <= '9'; ++c) EXPECT_TRUE(is_key_code(std::string("Digit") + c));
  for (int i = 1; i <= 12; ++i) {
    std::string f = "F";
    f += std::to_string(i);
    EXPECT_TRUE(is_key_code(f));
  }
  for (auto code : key_codes) {
    std::string lower(code);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(is_key_code(lower)) << lower;
  }
  EXPECT_FALSE(is_key_code("F0"));
  EXPECT_FALSE(is_key_code("NumpadEnter"));
  EXPECT_FALSE(is_key_code("CapsLock"));
}

TEST(Subprotocol, NamedOnlyWhenOfferedAndNeverTheToken) {
  const std::string token(64, 'a');
  EXPECT_EQ(chosen_subprotocol("larkspire.v1"), "larkspire.v1");
  EXPECT_EQ(chosen_subprotocol("larkspire.v1, auth." + token), "larkspire.v1");
  EXPECT_EQ(chosen_subprotocol("auth." + token + ",larkspire.v1"), "larkspire.v1");
  EXPECT_EQ(chosen_subprotocol(" \tlarkspire.v1\t "), "larkspire.v1");
  EXPECT_EQ(chosen_subprotocol(""), std::nullopt);
  EXPECT_EQ(chosen_subprotocol("auth." + token), std::nullopt);
  EXPECT_EQ(chosen_subprotocol("Larkspire.v1"), std::nullopt);
  EXPECT_EQ(chosen_subprotocol("larkspire.v1x, larkspire"), std::nullopt);
  EXPECT_EQ(chosen_subprotocol(" , ,"), std::nullopt);
}
