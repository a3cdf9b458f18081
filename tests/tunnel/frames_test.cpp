#include "frames.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

using namespace larkspire_tunnel::frames;
using tunnel_test::logged;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new tunnel_test::LogCapture);

Bytes piece(std::uint8_t type, std::uint32_t id, std::size_t n, std::uint8_t fill = 'x') {
  return encode(type, id, Bytes(n, fill));
}

}  // namespace

TEST(Frames, HeaderIsTypeThenBigEndianIdThenPayload) {
  auto m = encode(WS_MSG_TEXT | kMoreBit, 0x01020304, std::string_view("hi"));
  EXPECT_EQ(m, (Bytes{0x91, 1, 2, 3, 4, 'h', 'i'}));
  auto p = parse(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, 0x91);
  EXPECT_EQ(p->stream_id, 0x01020304u);
  EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), "hi");

  EXPECT_FALSE(parse(Bytes{1, 0, 0, 0}));  // 4 bytes: not a frame
  auto empty = parse(Bytes{6, 0, 0, 0, 9});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stream_id, 9u);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(Frames, CuttingGivesPiecesOfAtMost59995Bytes) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {59'995, {59'995}}, {59'996, {59'995, 1}}, {119'990, {59'995, 59'995}},
      {119'991, {59'995, 59'995, 1}},
  };
  for (const auto& c : cases) {
    Bytes payload(c.length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    auto split = encode_split(HTTP_RESP_BODY, 5, payload);
    auto chunked = encode_chunked(WS_MSG_BIN, 5, payload);
    ASSERT_EQ(split.size(), c.pieces.size()) << c.length;
    ASSERT_EQ(chunked.size(), c.pieces.size()) << c.length;
    Bytes joined;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      bool last = i + 1 == c.pieces.size();
      EXPECT_EQ(split[i].size(), 5 + c.pieces[i]);
      EXPECT_EQ(split[i][0], HTTP_RESP_BODY) << "split pieces are complete frames";
      EXPECT_EQ(chunked[i][0], last ? WS_MSG_BIN : (WS_MSG_BIN | kMoreBit)) << c.length << " piece " << i;
      EXPECT_LE(chunked[i].size(), 60'000u);
      joined.insert(joined.end(), chunked[i].begin() + 5, chunked[i].end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(Reassembler, JoinsInterleavedFramesAndDeliversLoneFinalPieces) {
  Reassembler r;
  EXPECT_FALSE(r.feed(Bytes{0x91, 0, 0, 0}));  // too short, no log
  EXPECT_FALSE(r.feed(encode(WS_MSG_TEXT | kMoreBit, 1, std::string_view("a1"))));
  EXPECT_FALSE(r.feed(encode(WS_MSG_TEXT | kMoreBit, 2, std::string_view("b1"))));
  // Same stream, other type: a frame of its own.
  auto other = r.feed(encode(WS_MSG_BIN, 1, std::string_view("bin")));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->type, WS_MSG_BIN);
  EXPECT_EQ(std::string(other->payload.begin(), other->payload.end()), "bin");
  auto b = r.feed(encode(WS_MSG_TEXT, 2, std::string_view("b2")));
  auto a = r.feed(encode(WS_MSG_TEXT, 1, std::string_view("a2")));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::string(a->payload.begin(), a->payload.end()), "a1a2");
  EXPECT_EQ(std::string(b->payload.begin(), b->payload.end()), "b1b2");
  EXPECT_EQ(a->stream_id, 1u);
  EXPECT_EQ(a->type, WS_MSG_TEXT);
  EXPECT_EQ(r.partials(), 0u);
  EXPECT_EQ(r.held_bytes(), 0u);

  auto lone = r.feed(encode(HTTP_END, 7, ByteView{}));
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->type, HTTP_END);
  EXPECT_TRUE(lone->payload.empty());
  EXPECT_TRUE(logged().empty());
}

TEST(Reassembler, FrameOverTheLimitIsDroppedWithTheWarning) {
  Reassembler r;
  // 64 MiB exactly is still held; one byte more drops the entry and that piece.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(r.feed(piece(WS_MSG_TEXT | kMoreBit, 3, 1u << 20)));
  EXPECT_EQ(r.held_bytes(), 64u << 20);
  EXPECT_TRUE(logged().empty());
  EXPECT_FALSE(r.feed(piece(WS_MSG_TEXT | kMoreBit, 3, 1)));
  EXPECT_EQ(r.partials(), 0u);
  EXPECT_EQ(r.held_bytes(), 0u);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].level, kit::log::Level::warn);
  EXPECT_EQ(logged()[0].target, "larkspire_tunnel::frames");
  EXPECT_EQ(logged()[0].message, "重组消息超上限,丢弃 (17, 3)");
  // The final piece then arrives alone and is a frame by itself.
  auto tail = r.feed(encode(WS_MSG_TEXT, 3, std::string_view("end")));
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::string(tail->payload.begin(), tail->payload.end()), "end");
}

TEST(Reassembler, BoundsTheBytesAndEntriesOfAllUnfinishedFrames) {
  {
    // Many streams each under the per-frame limit still cannot hold more than the total.
    Reassembler r;
    for (std::uint32_t id = 0; id < 64; ++id) ASSERT_FALSE(r.feed(piece(WS_MSG_BIN | kMoreBit, id, 1u << 20)));
    EXPECT_EQ(r.held_bytes(), kReassemblyTotal);
    EXPECT_FALSE(r.feed(piece(WS_MSG_BIN | kMoreBit, 64, 1)));
    EXPECT_EQ(r.partials(), 64u);  // a new frame that does not fit is not started
    EXPECT_EQ(logged().back().message, "重组消息超上限,丢弃 (18, 64)");
    auto first = r.feed(encode(WS_MSG_BIN, 0, ByteView{}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.size(), 1u << 20);
    EXPECT_EQ(r.held_bytes(), kReassemblyTotal - (1u << 20));
  }
  {
    Reassembler r;
    for (std::uint32_t id = 0; id < kMaxPartials; ++id) ASSERT_FALSE(r.feed(piece(WS_MSG_TEXT | kMoreBit, id, 1)));
    EXPECT_FALSE(r.feed(piece(WS_MSG_TEXT | kMoreBit, 1000, 1)));
    EXPECT_EQ(r.partials(), kMaxPartials);
    EXPECT_EQ(logged().back().message, "重组消息超上限,丢弃 (17, 1000)");
    // Entries that exist still grow.
    EXPECT_FALSE(r.feed(piece(WS_MSG_TEXT | kMoreBit, 0, 1)));
    auto f = r.feed(piece(WS_MSG_TEXT, 0, 1));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), 3u);
  }
}
