// quorvel-frp-bridge: runs one relay bridge session from a configuration file and joins
// every relayed connection to a local TCP address, through the bridge's C interface only
// (as the relay tunnel client uses it). For tests, benches and trying a relay by hand.
//
//   quorvel-frp-bridge --config c.json --forward 127.0.0.1:PORT
//
// Prints the status JSON on a line of its own whenever it changes; ends on SIGINT or
// SIGTERM (stop, then release) and exits 0, or 2 when the configuration is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_frp.h"

namespace {

std::atomic<bool> g_quit{false};
void on_signal(int) { g_quit = true; }

// The local ends of the joined connections. A copy thread may be blocked in a send to a
// local service that stopped reading, which nothing of the bridge interrupts: at stop
// every local socket is shut down, which ends such a send and the reads beside it.
class LocalSockets {
 public:
  // False once stopping: the caller closes the socket itself.
  bool add(int fd) {
    std::lock_guard lk(m_);
    if (stopping_) return false;
    fds_.insert(fd);
    return true;
  }
  void remove(int fd) {
    std::lock_guard lk(m_);
    fds_.erase(fd);
  }
  // A shutdown while the socket was still connecting does nothing: the connected socket
  // is shut down here then.
  void connected(int fd) {
    std::lock_guard lk(m_);
    if (stopping_) shutdown(fd, SHUT_RDWR);
  }
  void shut_all() {
    std::lock_guard lk(m_);
    stopping_ = true;
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex m_;
  std::set<int> fds_;
  bool stopping_ = false;
};
LocalSockets g_locals;

int usage() {
  std::fprintf(stderr, "usage: quorvel-frp-bridge --config FILE --forward HOST:PORT\n");
  return 64;
}

bool parse_forward(const std::string& s, sockaddr_storage& out, socklen_t& len) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 1 || p > 65535) return false;
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof *v6;
    return true;
  }
  return false;
}

// One relayed connection joined to one local connection: a thread per direction.
void join_stream(uint64_t handle, uint64_t stream, const sockaddr_storage& to, socklen_t to_len) {
  int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && !g_locals.add(fd)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), to_len) != 0) {
    if (fd >= 0) {
      g_locals.remove(fd);
      close(fd);
    }
    quorvel_frp_stream_close(handle, stream);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  g_locals.connected(fd);

  // Visitor to local: at the relayed stream's end the local side gets a FIN and may go on
  // answering.
  std::thread up([=] {
    std::vector<uint8_t> buf(QUORVEL_FRP_MAX_IO);
    for (;;) {
      int32_t n = quorvel_frp_read(handle, stream, buf.data(), static_cast<int32_t>(buf.size()));
      if (n == -2) continue;
      if (n < 0) {
        // The stream or the session is gone: nothing more can go either way.
        shutdown(fd, SHUT_RDWR);
        return;
      }
      if (n == 0) break;
      for (int32_t off = 0; off < n;) {
        ssize_t w = send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          shutdown(fd, SHUT_RD);  // ends the other direction too
          return;
        }
        off += static_cast<int32_t>(w);
      }
    }
    shutdown(fd, SHUT_WR);
  });
  // Local to visitor: the local side's end closes the stream, which the relay server
  // passes on to the visitor.
  std::vector<uint8_t> buf(QUORVEL_FRP_MAX_IO);
  for (bool open = true; open;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      int32_t w = quorvel_frp_write(handle, stream, buf.data() + off, static_cast<int32_t>(n - off));
      if (w == -2) continue;
      if (w < 0) {
        open = false;
        break;
      }
      off += w;
    }
  }
  quorvel_frp_stream_close(handle, stream);
  shutdown(fd, SHUT_RDWR);
  up.join();
  g_locals.remove(fd);  // before the number can be reused
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, forward;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (a == "--forward" && i + 1 < argc) {
      forward = argv[++i];
    } else {
      return usage();
    }
  }
  if (config_path.empty() || forward.empty()) return usage();
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (!parse_forward(forward, to, to_len)) {
    std::fprintf(stderr, "quorvel-frp-bridge: --forward needs an IP address and port, such as 127.0.0.1:8787\n");
    return 64;
  }
  if (quorvel_frp_abi_version() != QUORVEL_FRP_ABI_VERSION) {
    std::fprintf(stderr, "quorvel-frp-bridge: the bridge reports another interface version\n");
    return 1;
  }
  std::ifstream in(config_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "quorvel-frp-bridge: cannot read %s\n", config_path.c_str());
    return 1;
  }
  std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (config.size() > QUORVEL_FRP_MAX_IO) config.clear();  // refused by the bridge as empty
  uint64_t handle = quorvel_frp_start(reinterpret_cast<const uint8_t*>(config.data()), static_cast<int32_t>(config.size()));
  std::fill(config.begin(), config.end(), '\0');  // it holds the relay token
  if (handle == 0) {
    std::fprintf(stderr, "quorvel-frp-bridge: invalid embedded FRP configuration\n");
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  std::mutex joins_m;
  std::condition_variable joins_cv;
  int joins = 0;
  std::thread acceptor([&] {
    for (;;) {
      int64_t id = quorvel_frp_accept(handle);
      if (id == -2) continue;
      if (id < 0) break;
      {
        std::lock_guard lk(joins_m);
        ++joins;
      }
      std::thread([&, id] {
        join_stream(handle, static_cast<uint64_t>(id), to, to_len);
        std::lock_guard lk(joins_m);
        if (--joins == 0) joins_cv.notify_all();
      }).detach();
    }
  });

  std::string last;
  std::vector<uint8_t> status(4096);
  auto report = [&] {
    int32_t n = quorvel_frp_status(handle, status.data(), static_cast<int32_t>(status.size()));
    if (n <= 0) return;
    std::string now(reinterpret_cast<char*>(status.data()), static_cast<std::size_t>(n));
    if (now == last) return;
    last = now;
    std::printf("%s\n", now.c_str());
    std::fflush(stdout);
  };
  while (!g_quit) {
    report();
    usleep(100 * 1000);
  }
  quorvel_frp_stop(handle);
  g_locals.shut_all();
  report();
  acceptor.join();
  {
    // Every read and write of a stopped session fails and every local socket is shut
    // down, so each joiner ends by itself.
    std::unique_lock lk(joins_m);
    joins_cv.wait(lk, [&] { return joins == 0; });
  }
  while (quorvel_frp_release(handle) == -2) {
  }
  return 0;
}
