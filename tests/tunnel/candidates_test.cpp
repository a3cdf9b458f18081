// The visitor's remote candidates against the order in which the relay delivers them: a
// candidate that comes before its offer, one after a failed offer, one after an applied
// offer, and ones forgotten when the visitor leaves or the relay connection drops. The
// tunnel runs against the signaling relay double; each candidate names a UDP socket of
// the test, so a candidate the host added shows as its ICE agent's STUN checks arriving.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api.hpp"
#include "kit/json.hpp"
#include "log_capture.hpp"
#include "relay_double.hpp"

using namespace larkspire_tunnel;
using namespace std::chrono_literals;
using kit::json::Json;
using relay_double::RelayDouble;
namespace fs = std::filesystem;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new tunnel_test::LogCapture);

// A UDP socket on the loopback address that counts the STUN binding requests sent to it.
class StunProbe {
 public:
  StunProbe() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
  }
  ~StunProbe() { ::close(fd_); }

  std::string candidate() const {
    return "candidate:1 1 UDP 2122317823 127.0.0.1 " + std::to_string(port_) + " typ host";
  }
  // Waits until `n` requests have arrived in all; false after a minute without them.
  bool wait(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (read_queued(100) < n)
      if (std::chrono::steady_clock::now() > until) return false;
    return true;
  }
  std::size_t requests() { return read_queued(0); }

 private:
  std::size_t read_queued(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      unsigned char b[1500];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      // A binding request: type 0x0001 and the magic cookie.
      if (n >= 20 && b[0] == 0x00 && b[1] == 0x01 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42)
        ++count_;
      wait_ms = 0;
    }
    return count_;
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t count_ = 0;
};

// A data-channel offer with no candidates of its own (they all come by trickle).
std::string offer_sdp() {
  std::string fp;
  for (int i = 0; i < 32; ++i) fp += (i ? ":" : "") + std::string("AB");
  return "v=0\r\n"
         "o=- 4215 1 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:0\r\n"
         "a=ice-ufrag:vstr\r\n"
         "a=ice-pwd:visitorpasswordvisitorpw\r\n"
         "a=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 " + fp + "\r\n"
         "a=setup:actpass\r\n"
         "a=sctp-port:5000\r\n";
}

Json offer(const std::string& sdp) { return {{"type", "signal"}, {"data", {{"sdp", {{"type", "offer"}, {"sdp", sdp}}}}}}; }
Json candidate(const StunProbe& p) {
  return {{"type", "signal"}, {"data", {{"candidate", {{"candidate", p.candidate()}, {"sdpMid", "0"}}}}}};
}

std::size_t auth_count(const std::vector<Json>& recs) {
  std::size_t n = 0;
  for (auto& r : relay_double::select(recs, "message", "host"))
    if (r.contains("json") && r["json"].value("type", "") == "auth") ++n;
  return n;
}

// One tunnel against its own relay double, authenticated.
class CandidateOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lk-candidates-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto store = std::make_shared<FileKeyStore>(dir_);
    auto keys = store->load_or_create();
    ASSERT_TRUE(keys);
    device_ = keys->device_id;
    TunnelConfig c;
    c.relay_url = "ws://127.0.0.1:" + std::to_string(relay_.port());
    c.key_store = store;
    c.local_port = 9;
    handle_.emplace(start(std::move(c)));
    ASSERT_TRUE(authenticated(1)) << "no auth message at the relay";
  }
  void TearDown() override {
    if (handle_) handle_->stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The relay has answered the host's n-th "auth" (its answer goes out before anything
  // the test sends afterwards).
  bool authenticated(std::size_t n) {
    return relay_.wait_for([&](const std::vector<Json>& recs) { return auth_count(recs) >= n; });
  }
  void send(const Json& m) { relay_.send_to_host(device_, m); }

  RelayDouble relay_{{}};
  fs::path dir_;
  std::string device_;
  std::optional<TunnelHandle> handle_;
};

TEST_F(CandidateOrder, CandidatesWaitForTheirOfferAndAreAddedOnceItIsApplied) {
  StunProbe before, after_failed, after_applied;
  send(candidate(before));
  send(offer(offer_sdp()));
  EXPECT_TRUE(before.wait(1)) << "no STUN check for a candidate that came before its offer";

  // A failed offer drops the connection; the candidate that follows waits for the next.
  send(offer("not an sdp"));
  send(candidate(after_failed));
  send(offer(offer_sdp()));
  EXPECT_TRUE(after_failed.wait(1)) << "no STUN check for a candidate that came after a failed offer";

  send(candidate(after_applied));
  EXPECT_TRUE(after_applied.wait(1)) << "no STUN check for a candidate after the applied offer";
}

// A candidate of a visitor who left, or from before the relay connection dropped, is not
// added to the next visitor's connection: once that visitor's own candidate has seen a
// few checks (retransmissions included), the forgotten one has seen none.
TEST_F(CandidateOrder, PeerLeftAndDisconnectedForgetPendingCandidates) {
  StunProbe probes[2][2];  // all open at once: no port comes back for a later round
  for (int round = 0; round < 2; ++round) {
    const char* how = round == 0 ? "peer-left" : "disconnected";
    SCOPED_TRACE(how);
    StunProbe& forgotten = probes[round][0];
    StunProbe& current = probes[round][1];
    send(Json{{"type", "peer-left"}});  // no connection from the previous round
    send(candidate(forgotten));
    if (round == 0) {
      send(Json{{"type", "peer-left"}});
    } else {
      std::size_t n = auth_count(relay_.records());
      relay_.close_host(device_, 4000);
      ASSERT_TRUE(authenticated(n + 1)) << "the host did not sign in again";
    }
    send(offer(offer_sdp()));
    send(candidate(current));
    ASSERT_TRUE(current.wait(3)) << "no STUN checks for the new visitor's candidate";
    EXPECT_EQ(forgotten.requests(), 0u);
  }
}

// The list holds outside input: beyond its bound the oldest goes, with one warning each.
TEST_F(CandidateOrder, PendingCandidatesAreBounded) {
  StunProbe p;
  for (int i = 0; i < 257; ++i) send(candidate(p));
  send(offer("not an sdp"));  // handled after every candidate
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!tunnel_test::any_logged_starting("set_remote_offer 失败: ", kit::log::Level::error)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the offer after the candidates was never handled";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tunnel_test::count_logged("待处理 ICE 候选过多(257),丢弃最早的一条"), 1u);
}

}  // namespace
