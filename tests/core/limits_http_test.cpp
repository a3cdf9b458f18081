// The server against clients that hold what everyone shares, through the real server on
// loopback (every 127.x.y.z address is a peer of its own): request permits per peer, the
// time allowed for a request head, the caps on open connections, and the failed-login
// hold under guesses spread over many addresses.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core_client.hpp"
#include "larkspire.h"

using namespace lk::test;
using namespace std::chrono_literals;

namespace {

std::string host(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string get_root(std::uint16_t port) { return "GET / HTTP/1.1\r\n" + host(port) + "Connection: close\r\n\r\n"; }

std::string login(std::uint16_t port, const std::string& password) {
  std::string body = R"({"password":")" + password + R"("})";
  return "POST /api/login HTTP/1.1\r\n" + host(port) + "Content-Type: application/json\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string exchange_from(const char* source, std::uint16_t port, const std::string& request) {
  int fd = connect_from(source, port);
  if (fd < 0) return "connect failed";
  send_all(fd, request);
  std::string answer = read_head(fd, 20000);
  ::close(fd);
  return answer;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// A new connection from `source` is served again, once the server has noticed closes.
bool served_again(const char* source, std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    if (status_line(exchange_from(source, port, get_root(port))) == "HTTP/1.1 200 OK") return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

// 64 logins from one address whose bodies trickle: 16 hold permits until the handler's
// limit, the other 48 are refused at once, and another address is still served.
TEST(HttpLimits, OnePeerHoldsAtMostSixteenRequestPermits) {
  auto port = start_local();
  const std::string slow = "POST /api/login HTTP/1.1\r\n" + host(port) +
                           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_from("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    send_all(fd, slow);
    fds.push_back(fd);
  }
  std::vector<bool> answered(fds.size(), false);
  int refused = 0;
  std::string other;
  while (refused < 48 && other.empty()) {
    std::vector<pollfd> ps;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!answered[i]) {
        ps.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    if (::poll(ps.data(), ps.size(), 30000) <= 0) break;
    for (std::size_t k = 0; k < ps.size(); ++k) {
      if (!ps[k].revents) continue;
      answered[index[k]] = true;
      auto a = read_head(fds[index[k]]);
      if (status_line(a) == "HTTP/1.1 503 Service Unavailable") ++refused;
      else other = a;
    }
  }
  EXPECT_EQ(refused, 48) << other;
  int waiting = 0;
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (!answered[i] && quiet_now(fds[i])) ++waiting;
  EXPECT_EQ(waiting, 16);
  EXPECT_EQ(status_line(exchange_from("127.0.0.1", port, get_root(port))), "HTTP/1.1 200 OK");
  close_all(fds);
  lk_stop();
}

// A connection must send a whole request head within the limit after it opened or after
// its previous answer; one that sends nothing, half a head, or nothing more after an
// answer is closed without a word.
TEST(HttpLimits, ConnectionsWithoutAWholeHeadAreClosed) {
  auto port = start_local();
  int idle = connect_from("127.0.0.1", port);
  int partial = connect_from("127.0.0.1", port);
  int kept = connect_from("127.0.0.1", port);
  ASSERT_TRUE(idle >= 0 && partial >= 0 && kept >= 0);
  send_all(partial, "GET / HTTP/1.1\r\n" + host(port));
  send_all(kept, "GET /api/session HTTP/1.1\r\n" + host(port) + "\r\n");
  EXPECT_EQ(status_line(read_head(kept)), "HTTP/1.1 401 Unauthorized");
  std::string seen;
  ASSERT_TRUE(closed_within(idle, 60000, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(closed_within(partial, 20000, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(closed_within(kept, 20000));
  for (int fd : {idle, partial, kept}) ::close(fd);
  lk_stop();
}

// 64 open connections per address and 512 in all: one more is closed at accept while the
// earlier ones stay open, and every address is served again once they are gone.
TEST(HttpLimits, ConnectionsBeyondTheCapsAreClosedAtAccept) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1400) GTEST_SKIP() << "needs 1400 descriptors, has " << lim.rlim_cur;
  auto port = start_local();
  std::vector<int> fds;
  auto open_from = [&](const char* source, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = connect_from(source, port);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
  };
  auto refused_at_accept = [&](const char* source) {
    int extra = connect_from(source, port);
    if (extra < 0) return false;
    std::string seen;
    bool closed = closed_within(extra, 30000, &seen);
    ::close(extra);
    int still_open = 0;
    for (int fd : fds) still_open += quiet_now(fd);
    return closed && seen.empty() && still_open == static_cast<int>(fds.size());
  };
  open_from("127.0.0.2", 64);
  EXPECT_TRUE(refused_at_accept("127.0.0.2"));
  for (int i = 3; i <= 9; ++i) open_from(("127.0.0." + std::to_string(i)).c_str(), 64);
  ASSERT_EQ(fds.size(), 512u);
  EXPECT_TRUE(refused_at_accept("127.0.0.10"));
  close_all(fds);
  EXPECT_TRUE(served_again("127.0.0.2", port));
  EXPECT_TRUE(served_again("127.0.0.10", port));
  lk_stop();
}

// Wrong guesses from 64 addresses trip the total failure limit; the guessers stay held,
// while the owner, whose address failed nothing, logs in.
TEST(HttpLimits, GuessesFromManyAddressesDoNotLockTheOwnerOut) {
  auto port = start_local();
  auto attacker = [](int i) { return "127.0.1." + std::to_string(i); };
  int wrong = 0, held = 0;
  for (int round = 0; round < 2; ++round)
    for (int i = 1; i <= 64; ++i) {
      auto line = status_line(exchange_from(attacker(i).c_str(), port, login(port, "wrong-guess")));
      wrong += line == "HTTP/1.1 401 Unauthorized";
      held += line == "HTTP/1.1 429 Too Many Requests";
    }
  EXPECT_EQ(wrong, 30);
  EXPECT_EQ(held, 128 - 30);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(status_line(exchange_from("127.0.0.1", port, login(port, "secret123"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(exchange_from(attacker(1).c_str(), port, login(port, "secret123"))),
            "HTTP/1.1 429 Too Many Requests");
  lk_stop();
}
