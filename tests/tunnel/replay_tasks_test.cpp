// The HTTP replay tasks as the main loop starts them: a few of one visitor's at a time
// hold a response, the others wait for their turn before they connect; a new visitor's
// tasks never wait behind an earlier visitor's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_channel.hpp"
#include "replay_tasks.hpp"

namespace {

using namespace larkspire_tunnel;
using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and holds each one, unanswered, until told to answer.
class HoldingServer {
 public:
  HoldingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~HoldingServer() {
    stopping_ = true;
    thread_.join();
    answer_all();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() {
    std::lock_guard lk(mutex_);
    return accepted_;
  }
  bool wait_accepted(std::size_t n) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, 60s, [&] { return accepted_ >= n; });
  }
  // Answers every connection held so far with an empty 200 and closes it.
  void answer_all() {
    std::vector<int> held;
    {
      std::lock_guard lk(mutex_);
      held.swap(held_);
    }
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    for (int c : held) {
      (void)!::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lk(mutex_);
      held_.push_back(c);
      ++accepted_;
      cv_.notify_all();
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> held_;
  std::size_t accepted_ = 0;
};

std::size_t ends_in(lk::test::ChannelLog& log) {
  std::size_t n = 0;
  for (auto& f : log.taken())
    if (auto p = frames::parse(f); p && p->type == frames::HTTP_RESP_END) ++n;
  return n;
}

TEST(ReplayTasks, AFewOfAVisitorsRequestsHoldAResponseAtOnce) {
  HoldingServer server;
  kit::asio::thread_pool pool(2);
  auto slot = std::make_shared<DcSlot>();
  auto log = lk::test::fake_into(*slot);
  ReplayTasks tasks;
  auto start = [&](std::uint32_t id) {
    HttpRequest r;
    r.stream_id = id;
    r.method = "GET";
    r.path = "/";
    auto strand = kit::asio::make_strand(pool);
    tasks.start(strand, std::move(r), server.port(), BpSender(slot, strand, slot->generation()));
  };
  const std::size_t requests = kReplaysAtOnce + 3;
  for (std::uint32_t id = 1; id <= requests; ++id) start(id);
  ASSERT_TRUE(server.wait_accepted(kReplaysAtOnce)) << "only " << server.accepted() << " requests reached the server";
  // The rest wait for a turn: a moment later no further request has connected.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.accepted(), kReplaysAtOnce);

  // A new visitor's request goes out while the earlier visitor's still hold their turns.
  tasks.new_visitor();
  start(100);
  ASSERT_TRUE(server.wait_accepted(kReplaysAtOnce + 1)) << "the new visitor's request waited behind the old ones";

  // Answered, the waiting ones take their turns and every request is answered.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (ends_in(*log) < requests + 1 && std::chrono::steady_clock::now() < until) {
    server.answer_all();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ends_in(*log), requests + 1);
  EXPECT_EQ(server.accepted(), requests + 1);
  pool.join();
}

}  // namespace
