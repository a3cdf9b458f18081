#include "line_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace lk::test {

LinePeer::LinePeer(const std::vector<std::string>& argv) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  reader_ = std::thread([this] { read_loop(); });
}

LinePeer::~LinePeer() {
  close(in_);  // the peer quits when its stdin ends
  int status = 0;
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!gone) usleep(50 * 1000);
  }
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  reader_.join();
  close(out_);
}

void LinePeer::send(const nlohmann::json& line) {
  std::string s = line.dump() + "\n";
  std::lock_guard lk(send_mutex_);
  const char* p = s.data();
  std::size_t left = s.size();
  while (left) {
    ssize_t n = write(in_, p, left);
    if (n <= 0) throw std::runtime_error("peer stdin closed");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void LinePeer::read_loop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        std::fprintf(stderr, "peer: %s\n", line.c_str());
        continue;
      }
      std::lock_guard lk(mutex_);
      lines_.push_back(std::move(j));
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mutex_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<nlohmann::json> LinePeer::take(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::seconds limit) {
  std::unique_lock lk(mutex_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (pred(*it)) {
        auto j = std::move(*it);
        lines_.erase(it);
        return j;
      }
    }
    if (ended_) return std::nullopt;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<nlohmann::json> LinePeer::take_event(const std::string& event, std::chrono::seconds limit) {
  return take([&](const nlohmann::json& j) { return j.value("event", "") == event; }, limit);
}

}  // namespace lk::test
