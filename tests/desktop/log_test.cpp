// Where the engine's lines go: the system log when a daemon listens on its socket,
// otherwise standard error, the notice lines only (the debug lines are per request).
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/platform/log.hpp"
#include "xvfb.hpp"  // inCi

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

// What the first line wrote where /dev/log is what `arrange` made it: run in a child
// with a mount namespace of its own, so the machine's own log socket plays no part.
struct FirstLine {
  std::string stderrText;
  std::string datagram;  // what reached a socket bound at /dev/log, if one was
};

// Sends `s` whole, length first, over `fd`.
void sendText(int fd, const std::string& s) {
  const std::uint32_t n = static_cast<std::uint32_t>(s.size());
  [[maybe_unused]] auto a = ::write(fd, &n, sizeof n);
  [[maybe_unused]] auto b = ::write(fd, s.data(), s.size());
}

bool receiveText(int fd, std::string& s) {
  std::uint32_t n = 0;
  if (::read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return false;
  s.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, s.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// -1: the machine allows no mount namespace here; otherwise the child's exit status.
int firstLineWith(bool daemonListens, FirstLine& out) {
  int channel[2];
  if (::pipe(channel) != 0) return -2;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // A user namespace lets an unprivileged run mount too (as root the mount namespace alone
    // does); its files need an owner it maps, or the socket cannot be made.
    if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(100);
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(100);
    if (::mount("none", "/dev", "tmpfs", 0, "mode=0700") != 0) ::_exit(100);
    int daemon = -1;
    if (daemonListens) {
      daemon = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, "/dev/log");
      if (::bind(daemon, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(101);
    }
    // syslog(3) may hold a connection to the machine's socket from an earlier test.
    closelog();
    setLogTarget(LogTarget::undecided);
    FirstLine seen;
    seen.stderrText = stderrOf([] { lkLog("[LK] deciding"); });
    if (daemon >= 0) {
      char buf[1024];
      const ssize_t n = ::recv(daemon, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) seen.datagram.assign(buf, static_cast<std::size_t>(n));
    }
    sendText(channel[1], seen.stderrText);
    sendText(channel[1], seen.datagram);
    ::_exit(0);
  }
  ::close(channel[1]);
  const bool complete = receiveText(channel[0], out.stderrText) && receiveText(channel[0], out.datagram);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 100) return -1;
  if (!complete) return -3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LogTarget, TheFirstLineDecidesByTheSystemLogSocket) {
  FirstLine without;
  const int r = firstLineWith(false, without);
  if (r == -1) {
    // CI runs as root, where a namespace of the test's own can always be made.
    if (lk::test::inCi()) FAIL() << "no mount namespace for a /dev of the test's own";
    GTEST_SKIP() << "no mount namespace for a /dev of the test's own";
  }
  ASSERT_EQ(r, 0) << "the child that logged without a daemon";
  EXPECT_EQ(without.stderrText, "[LK] deciding\n");

  FirstLine with;
  ASSERT_EQ(firstLineWith(true, with), 0) << "the child that logged to a daemon";
  EXPECT_EQ(with.stderrText, "");
  // syslog(3)'s framing: priority user.notice (8 + 5), a time stamp and the program's name.
  EXPECT_TRUE(with.datagram.starts_with("<13>")) << with.datagram;
  EXPECT_TRUE(with.datagram.ends_with(": [LK] deciding")) << with.datagram;
}

}  // namespace
}  // namespace larkspire::desktop
