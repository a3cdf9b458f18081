// Where the engine's lines go: the system log when a daemon listens on its socket,
// otherwise standard error, the notice lines only (the debug lines are per request).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/platform/log.hpp"

namespace larkspire::desktop {
namespace {

// A Unix socket bound at `path`; a stream one also listens.
int bound(const std::string& path, int type) {
  const int fd = ::socket(AF_UNIX, type, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << path;
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  return fd;
}

class LogSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lk-log-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LogSocket, ADaemonListensOnlyWhereSomeoneBoundTheSocket) {
  const int datagram = bound(dir_ + "/journal", SOCK_DGRAM);
  const int stream = bound(dir_ + "/syslog-ng", SOCK_STREAM);
  // A socket whose daemon ended: the file stays, nobody reads it.
  ::close(bound(dir_ + "/stale", SOCK_DGRAM));
  std::ofstream(dir_ + "/plain") << "not a socket";
  EXPECT_TRUE(systemLogListening((dir_ + "/journal").c_str()));
  EXPECT_TRUE(systemLogListening((dir_ + "/syslog-ng").c_str()));
  EXPECT_FALSE(systemLogListening((dir_ + "/stale").c_str()));
  EXPECT_FALSE(systemLogListening((dir_ + "/plain").c_str()));
  EXPECT_FALSE(systemLogListening((dir_ + "/missing").c_str()));
  ::close(datagram);
  ::close(stream);
}

// What the process writes to fd 2 while `f` runs.
template <class F>
std::string stderrOf(F f) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(capture);
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) out.append(buf, n);
  std::fclose(capture);
  return out;
}

void writeBoth() {
  lkLog("[LK] a notice line");
  lkLog("[LK] a debug line", LogLevel::debug);
}

TEST(LogTarget, WithoutALogDaemonNoticeLinesGoToStandardError) {
  const LogTarget before = setLogTarget(LogTarget::standardError);
  EXPECT_EQ(stderrOf(writeBoth), "[LK] a notice line\n");
  // A tool that echoes gets every line, once.
  const bool echo = setLogEcho(true);
  EXPECT_EQ(stderrOf(writeBoth), "[LK] a notice line\n[LK] a debug line\n");
  setLogEcho(false);
  // With a daemon the terminal stays quiet unless the tool echoes.
  setLogTarget(LogTarget::systemLog);
  EXPECT_EQ(stderrOf(writeBoth), "");
  setLogEcho(true);
  EXPECT_EQ(stderrOf(writeBoth), "[LK] a notice line\n[LK] a debug line\n");
  setLogEcho(echo);
  setLogTarget(before);
}

TEST(LogTarget, TheFirstLineDecidesByTheSystemLogSocket) {
  const LogTarget before = setLogTarget(LogTarget::undecided);
  stderrOf([] { lkLog("[LK] deciding", LogLevel::debug); });
  const LogTarget chosen = setLogTarget(before);
  EXPECT_EQ(chosen, systemLogListening("/dev/log") ? LogTarget::systemLog : LogTarget::standardError);
}

}  // namespace
}  // namespace larkspire::desktop
