// An Xvfb of the test's own: -displayfd (never a fixed display number: other processes
// take some), -noreset (without it the server resets when its last client leaves), and
// -nolisten tcp. A test that needs one uses LK_REQUIRE_XVFB: with CI=true a server that
// cannot start fails the test; elsewhere it skips it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lk::test {

class Xvfb {
 public:
  // `extra`: further server arguments, e.g. {"-extension", "XTEST"} for a server without it.
  explicit Xvfb(const std::string& screen = "1280x720x24", const std::vector<std::string>& extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }  // to stop and continue the server, as a busy machine would
  // Ends the server now (SIGKILL by pid), as a crash would.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

bool inCi();

}  // namespace lk::test

#define LK_REQUIRE_XVFB(x)                                                         \
  do {                                                                             \
    if (!(x).running()) {                                                          \
      if (::lk::test::inCi()) FAIL() << "Xvfb did not start: " << (x).error();     \
      GTEST_SKIP() << "Xvfb did not start: " << (x).error();                       \
    }                                                                              \
  } while (0)
