// The ingress probe against the control service and HTTPS gateway doubles: the signed
// "ready", then the health GET through the gateway, answered by a small HTTP server of the
// test on the lease's relay port (where the relay would deliver the connection).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "frp-client/src/control.hpp"
#include "relay_double.hpp"

using namespace frptest;
using frp_client::ControlClient;
using nlohmann::json;

namespace {

// Answers every connection with one scripted reply and keeps each request head.
class HealthServer {
 public:
  explicit HealthServer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~HealthServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  void answer(std::string raw) {
    std::lock_guard lk(m_);
    reply_ = std::move(raw);
    heads_.clear();
  }
  std::vector<std::string> heads() {
    std::lock_guard lk(m_);
    return heads_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lk(m_);
        heads_.push_back(head);
        reply = reply_;
      }
      for (std::size_t off = 0; off < reply.size();) {
        const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  std::mutex m_;
  std::string reply_;
  std::vector<std::string> heads_;
};

std::string http(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// {"proof":P,"pad":"xxx"} of exactly `size` bytes.
std::string proof_body(const std::string& proof, std::size_t size) {
  const std::string head = "{\"proof\":\"" + proof + "\",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

std::string token() {
  auto t = frp_client::random_token();
  EXPECT_TRUE(t);
  return std::string(t->view());
}

class Probe : public RelayDoubleSuite {
 protected:
  void SetUp() override {
    RelayDoubleSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = ControlClient::create(double_->base_url(), double_->ca(), new_identity(t_));
    ASSERT_TRUE(made) << made.error();
    client_.emplace(std::move(made).value());
    auto lease = client_->acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    lease_.emplace(std::move(lease).value());
    health_.emplace(lease_->config().remote_port);
    ASSERT_TRUE(health_->bound());
    double_->reset();
  }
  std::vector<json> ready_requests() {
    std::vector<json> out;
    for (auto& e : double_->log())
      if (e.value("operation", "") == "ready") out.push_back(e);
    return out;
  }

  TempDir t_;
  std::optional<ControlClient> client_;
  std::optional<frp_client::FrpLease> lease_;
  std::optional<HealthServer> health_;
};

constexpr const char* kEntryFailed = "FRP HTTPS 入口回源验证失败";

}  // namespace

TEST_F(Probe, ReadyCarriesBothTokensAndTheGetOnlyTheChallenge) {
  const std::string challenge = token(), proof = token();
  health_->answer(http(200, "{\"proof\":\"" + proof + "\"}"));
  auto r = client_->ready_and_verify(*lease_, challenge, proof);
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message;

  auto ready = ready_requests();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["status"], 200);
  EXPECT_TRUE(ready[0]["verified"].get<bool>());
  auto payload = json::parse(ready[0]["body"].get<std::string>())["payload"];
  EXPECT_EQ(payload["challenge"], challenge);
  EXPECT_EQ(payload["proof"], proof);
  EXPECT_EQ(payload["leaseId"], lease_->lease_id());

  auto heads = health_->heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& h = heads[0];
  EXPECT_EQ(h.rfind("GET /api/frp-health HTTP/1.1\r\n", 0), 0u) << h;
  EXPECT_NE(h.find("\r\nX-Quorvel-Probe: " + challenge + "\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nHost: 127.0.0.1:8787\r\n"), std::string::npos) << h;  // the gateway's rewrite
  EXPECT_EQ(h.find(proof), std::string::npos);
  for (const char* other : {"\r\nAccept", "\r\nUser-Agent", "\r\nCookie", "\r\nContent-Length"})
    EXPECT_EQ(h.find(other), std::string::npos) << other << " in " << h;
}

TEST_F(Probe, AnswersThatDoNotProveTheEntry) {
  const std::string challenge = token(), proof = token();
  std::string wrong = proof;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  const std::string gateway = "https://127.0.0.1:" + std::to_string(double_->gateway_port());
  struct Case {
    const char* name;
    std::string reply;
    std::string script;  // a control-service rule for this case
    std::string faults;
    const char* code;  // null: passes
    const char* message;
    std::size_t requests;  // health requests that reach the server
  };
  const Case cases[] = {
      {"2,048 bytes with the proof", http(200, proof_body(proof, 2048)), "", "", nullptr, nullptr, 1},
      {"2,049 bytes with the proof", http(200, proof_body(proof, 2049)), "", "", "NOT_READY", kEntryFailed, 1},
      {"empty proof", http(200, R"({"proof":""})"), "", "", "NOT_READY", kEntryFailed, 1},
      {"other proof", http(200, "{\"proof\":\"" + wrong + "\"}"), "", "", "NOT_READY", kEntryFailed, 1},
      {"proof not a string", http(200, R"({"proof":1})"), "", "", "NOT_READY", kEntryFailed, 1},
      {"not JSON", http(200, "proof " + proof), "", "", "NOT_READY", kEntryFailed, 1},
      {"status 500 with the proof", http(500, "{\"proof\":\"" + proof + "\"}"), "", "", "NOT_READY", kEntryFailed, 1},
      // The redirect points at an answer that would pass: it is not followed.
      {"302", http(302, "{\"proof\":\"" + proof + "\"}", "Location: " + gateway + "/api/frp-health\r\n"), "", "",
       "NOT_READY", kEntryFailed, 1},
      {"body cut short", http(200, "{\"proof\":\"" + proof + "\"}    ").substr(0, 120), "", "", "NOT_READY",
       "FRP HTTPS 验证响应无效", 1},
      {"gateway of another CA", http(200, "{\"proof\":\"" + proof + "\"}"), "", R"({"gatewayCert":"other-ca"})",
       "NOT_READY", kEntryFailed, 0},
      {"ready as a string", http(200, "{\"proof\":\"" + proof + "\"}"), R"({"operation":"ready","merge":{"ready":"true"}})",
       "", "NOT_READY", "FRP 控制面尚未确认入口就绪", 0},
      {"ready false", http(200, "{\"proof\":\"" + proof + "\"}"), R"({"operation":"ready","merge":{"ready":false}})", "",
       "NOT_READY", "FRP 控制面尚未确认入口就绪", 0},
      {"ready refused", "", R"({"operation":"ready","status":409,"errorCode":"LEASE_UNKNOWN"})", "", "LEASE_UNKNOWN",
       nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_->admin("DELETE", "/script");
    double_->admin("DELETE", "/faults");
    if (!c.script.empty()) double_->script(c.script);
    if (!c.faults.empty()) double_->faults(c.faults);
    health_->answer(c.reply);
    auto r = client_->ready_and_verify(*lease_, challenge, proof);
    if (!c.code) {
      EXPECT_TRUE(r) << r.error().code << " " << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      if (c.message) {
        EXPECT_EQ(r.error().message, c.message);
      }
    }
    EXPECT_EQ(health_->heads().size(), c.requests);
  }
}

TEST_F(Probe, BadTokensAreRefusedBeforeAnyRequest) {
  const std::string t = token();
  const std::pair<std::string, std::string> cases[] = {
      {t, t}, {t.substr(0, 63), token()}, {token(), t + "0"}, {"", ""}};
  for (const auto& [challenge, proof] : cases) {
    auto r = client_->ready_and_verify(*lease_, challenge, proof);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "PROBE");
    EXPECT_EQ(r.error().message, "FRP 入口验证参数无效");
  }
  EXPECT_TRUE(double_->log().empty());
  EXPECT_TRUE(health_->heads().empty());
}
