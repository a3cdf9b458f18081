#include "frp_message.hpp"

#include <gtest/gtest.h>

#include "frp_crypto.hpp"

using namespace quorvel::frp;

namespace {

std::string frame(char type, std::int64_t len, std::string body) {
  std::string out(1, type);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xff));
  return out + body;
}

}  // namespace

TEST(FrpMessage, Framing) {
  std::string big(10241 - 2, 'a');
  struct Case {
    const char* what;
    std::string in;
    ParseState want;
  } cases[] = {
      {"empty", "", ParseState::need_more},
      {"header only", frame('1', 2, ""), ParseState::need_more},
      {"whole", frame('1', 2, "{}"), ParseState::done},
      {"unknown keys and a repeated key", frame('2', 30, R"({"x":1,"error":"a","error":""})"), ParseState::done},
      {"negative length", frame('1', -1, "{}"), ParseState::refused},
      {"over 10,240 bytes", frame('1', 10241, "\"" + big + "\""), ParseState::refused},
      {"10,240 bytes", frame('1', 10240, "{\"a\":\"" + std::string(10240 - 8, 'a') + "\"}"), ParseState::done},
      {"not an object", frame('1', 2, "[]"), ParseState::refused},
      {"not JSON", frame('1', 2, "{x"), ParseState::refused},
  };
  for (auto& c : cases) {
    Message m;
    std::size_t used = 0;
    EXPECT_EQ(parse_message(c.in, m, used), c.want) << c.what;
  }
  Message m;
  std::size_t used = 0;
  std::string two = encode_message('o', {{"version", "0.71.0"}}) + encode_message('r', kit::json::Json::object());
  ASSERT_EQ(parse_message(two, m, used), ParseState::done);
  EXPECT_EQ(m.type, 'o');
  EXPECT_EQ(text_field(m.body, "version"), "0.71.0");
  EXPECT_EQ(two.substr(0, 9), std::string("o\0\0\0\0\0\0\0\x14", 9));
  ASSERT_EQ(parse_message(std::string_view(two).substr(used), m, used), ParseState::done);
  EXPECT_EQ(m.type, 'r');
}

TEST(FrpMessage, PrivilegeKeyIsMd5OfTokenAndTimestamp) {
  // md5("0123456789abcdef1700000000")
  EXPECT_EQ(privilege_key("0123456789abcdef", 1700000000), "5db3642c9e6788deea54eb121defc7d2");
}

TEST(FrpMessage, CfbStreamsRoundTripWhateverTheChunking) {
  auto key = control_key("0123456789abcdef-test-token");
  CfbCipher enc(key, true), dec(key, false);
  std::string wire;
  ASSERT_TRUE(enc.update("first message", wire));
  ASSERT_TRUE(enc.update(" and the second", wire));
  EXPECT_EQ(wire.size(), kIvSize + 28);
  // The IV and the ciphertext arrive split anywhere, as reads of a stream do.
  std::string plain;
  for (std::size_t i = 0; i < wire.size(); i += 5) ASSERT_TRUE(dec.update(wire.substr(i, 5), plain));
  EXPECT_EQ(plain, "first message and the second");
}
