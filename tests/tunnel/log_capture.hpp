// Every log record of the running test, kept for it to read (records come from any thread).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kit/log.hpp"

namespace tunnel_test {

struct Logged {
  kit::log::Level level;
  std::string target;
  std::string message;
};

struct LogStore {
  std::mutex mu;
  std::vector<Logged> records;
};

inline LogStore& log_store() {
  static LogStore s;
  return s;
}

inline std::vector<Logged> logged() {
  std::lock_guard lk(log_store().mu);
  return log_store().records;
}

inline std::size_t count_logged(const std::string& message) {
  auto all = logged();
  return std::count_if(all.begin(), all.end(), [&](const Logged& l) { return l.message == message; });
}

inline bool any_logged_starting(const std::string& prefix, kit::log::Level level) {
  for (auto& l : logged())
    if (l.level == level && l.message.starts_with(prefix)) return true;
  return false;
}

class LogCapture : public ::testing::Environment {
 public:
  struct ClearEachTest : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
      std::lock_guard lk(log_store().mu);
      log_store().records.clear();
    }
  };
  void SetUp() override {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ClearEachTest);
    // LK_TEST_LOG=1 shows the records on standard error.
    int fd = std::getenv("LK_TEST_LOG") ? ::dup(2) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    kit::log::install(kit::log::fd_logger(fd, kit::log::Filter::parse("trace")));
    kit::log::set_tap([](const kit::log::Record& r) {
      std::lock_guard lk(log_store().mu);
      log_store().records.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
};

}  // namespace tunnel_test
