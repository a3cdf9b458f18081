// A peer program run as a child that speaks JSON lines: commands on its stdin, reports on
// its stdout (tests/webrtc/peer.js over node-datachannel, chromium_peer.js over Chromium).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lk::test {

class LinePeer {
 public:
  explicit LinePeer(const std::vector<std::string>& argv);
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  void send(const nlohmann::json& line);
  // Takes the first report (queued or yet to come) that `pred` accepts; the others stay.
  // Nothing when the child ends or `limit` passes first.
  std::optional<nlohmann::json> take(const std::function<bool(const nlohmann::json&)>& pred,
                                     std::chrono::seconds limit = std::chrono::seconds(60));
  std::optional<nlohmann::json> take_event(const std::string& event,
                                           std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  void read_loop();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex send_mutex_;  // reports go out from the run time's thread and the test's
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> lines_;
  bool ended_ = false;
};

}  // namespace lk::test
