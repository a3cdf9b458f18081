// Headless Chromium opens a data channel to our owner on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "rig.hpp"

namespace lk::test {
namespace {

TEST(WebRtcChromium, MessagesFromTheBrowserArriveInOrderAndIntact) {
  std::string browser_dir = LK_BROWSER_TEST_DIR;
  ASSERT_TRUE(std::filesystem::exists(browser_dir + "/node_modules/playwright-core"))
      << "playwright-core is missing: npm ci in " << browser_dir;
  Runtime rt;
  LinePeer peer({"node", std::string(LK_WEBRTC_TEST_DIR) + "/chromium_peer.js"});
  Session s(rt.io, peer);
  ASSERT_TRUE(s.connect());
  ASSERT_TRUE(peer.take_event("open"));

  constexpr unsigned count = 400, size = 60000;
  peer.send({{"cmd", "send"}, {"size", size}, {"count", count}});
  ASSERT_TRUE(s.wait([](const Seen& x) { return x.messages.size() == count; }, std::chrono::seconds(120)));
  s.with([&](Seen& x) {
    for (unsigned seq = 0; seq < count; ++seq) {
      auto& m = x.messages[seq];
      ASSERT_EQ(m.size(), size) << seq;
      unsigned got = (m[0] << 24) | (m[1] << 16) | (m[2] << 8) | m[3];
      ASSERT_EQ(got, seq) << "out of order";
      for (unsigned i = 4; i < size; ++i) ASSERT_EQ(m[i], static_cast<std::uint8_t>(seq + i)) << seq << ":" << i;
    }
  });

  auto pair = s.pc().selected_candidate_pair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_NE(pair->local.find("127.0.0.1"), std::string::npos) << pair->local;
  EXPECT_NE(pair->remote.find("typ"), std::string::npos) << pair->remote;
}

}  // namespace
}  // namespace lk::test
