// The loopback HTTPS feed server (feed_server.py) as a test's child process: started
// with a work directory, stopped and reaped when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace quorvel::updater::test_support {

namespace fs = std::filesystem;

// Long enough for any loaded machine; only a hang ever reaches it.
constexpr auto kPatience = std::chrono::seconds(90);

class FeedServer {
 public:
  explicit FeedServer(const fs::path& dir) : dir_(dir) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = FEED_SERVER, work = dir.string();
    char* argv[] = {const_cast<char*>(PYTHON3), const_cast<char*>(script.c_str()), const_cast<char*>(work.c_str()),
                    nullptr};
    if (posix_spawn(&pid_, PYTHON3, &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    if (!fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1)
      throw std::runtime_error("the feed server did not start");
    fclose(f);
  }
  ~FeedServer() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  fs::path caFile() const { return dir_ / "ca.pem"; }

  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> requestsFor(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : log())
      if (r.value("path", "") == path && !r.contains("event")) out.push_back(r);
    return out;
  }
  // Waits until the server saw the client cut the response to `path`.
  bool sawCut(const std::string& path) const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& r : log())
        if (r.value("event", "") == "cut" && r.value("path", "") == path) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::updater::test_support
