// The test's side of input-receiver: runs it on a display and collects its lines as they
// come, so the receiver reads its events while the injection still runs (as a real
// application does, which matters for keys typed through a borrowed keycode).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lk::test {

class InputReceiver {
 public:
  InputReceiver(const std::string& program, const std::string& display) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
    env.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        partial.append(buf, std::size_t(n));
        std::lock_guard lk(m_);
        for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
          lines_.push_back(partial.substr(0, nl));
        cv_.notify_all();
      }
      close(fd);
    });
  }
  ~InputReceiver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits until `done(lines)` holds; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return done(lines_); });
  }
  bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitFor(
        [&](const std::vector<std::string>& lines) {
          for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
          return false;
        },
        timeout);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(m_);
    lines_.clear();
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace lk::test
