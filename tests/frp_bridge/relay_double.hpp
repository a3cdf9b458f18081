// The relay double as a child process: its ports, its CA files, its event lines and its
// admin switches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

class RelayDouble {
 public:
  using Json = nlohmann::json;
  // Empty when the build has no relay double (no Go).
  static std::string program();

  RelayDouble();
  ~RelayDouble();

  int relay_port() const { return ports_["relay"].get<int>(); }
  std::string read_ca(const std::string& name) const;  // "relay-ca.pem", "other-ca.pem"
  const std::string& token() const { return token_; }

  void faults(const Json& switches);
  // Closes every relay connection at once, as a relay restart would.
  void drop();
  // The first event named `name` at or after position `from` that passes `pred`.
  Json wait_event(const std::string& name, std::size_t from = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(30),
                  const std::function<bool(const Json&)>& pred = {});
  // Waits until `n` events named `name` were seen; all of them so far.
  std::vector<Json> wait_count(const std::string& name, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<Json> events(const std::string& name);
  std::size_t event_count();

 private:
  std::string dir_;
  std::string token_ = "0123456789abcdef-test-token";
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  Json ports_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// A free loopback TCP port (bound, then released).
int free_port();
