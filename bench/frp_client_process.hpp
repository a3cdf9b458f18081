// What the relay benches need to run a bridge client as a program of its own: start it
// with its standard input as its stop line, read its CPU time, and wait for its proxy.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace frp_bench {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
};

inline Child spawn(const std::vector<std::string>& argv) {
  int in[2];
  if (pipe(in) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  c.stdin_fd = in[1];
  return c;
}

// The child's own user and system time so far, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The proxy is up once a byte sent to its public port comes back.
inline bool wait_ready(int port) {
  for (int i = 0; i < 600; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    if (!ec) {
      char c = 'x';
      asio::write(s, asio::buffer(&c, 1), ec);
      if (!ec) asio::read(s, asio::buffer(&c, 1), ec);
      if (!ec) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace frp_bench
