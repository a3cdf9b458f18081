// The application as a running program (quorvel-recording) on an Xvfb of the test's
// own, driven from outside: its window found by name, Return pressed, the window closed
// by the window-manager protocol with and without a tray, a second launch, a status
// query, the single-instance socket against other users, long lines and a busy first
// instance, and SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "process.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class RunningApp : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-proc-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* d : {"/home", "/config/Quorvel", "/tmp"}) std::filesystem::create_directories(root_ + d);
    // The session's runtime directory, as a login makes it: this user's alone.
    chmod((root_ + "/tmp").c_str(), 0700);
    std::ofstream(root_ + "/config/Quorvel/Quorvel.conf") << "[General]\ntunnelEnabled=false\nrememberPassword=false\nautoCheckUpdates=false\n";
    record_ = root_ + "/calls.log";
    xvfb_ = std::make_unique<lk::test::Xvfb>("1280x900x24");
    if (xvfb_->running()) setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }

  void TearDown() override {
    for (pid_t p : helpers_) {
      kill(p, SIGCONT);
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    xvfb_.reset();
    std::filesystem::remove_all(root_);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (key == "DBUS_SESSION_BUS_ADDRESS" || key == "HOME" || key == "XDG_CONFIG_HOME" || key == "TMPDIR" ||
          key == "DISPLAY" || key == "LANGUAGE" || key.rfind("LARKSPIRE_", 0) == 0)
        continue;
      env.push_back(kv);
    }
    env.insert(env.end(), {"HOME=" + root_ + "/home", "XDG_CONFIG_HOME=" + root_ + "/config", "TMPDIR=" + root_ + "/tmp",
                           "XDG_RUNTIME_DIR=" + root_ + "/tmp", "DISPLAY=" + xvfb_->display(), "LANGUAGE=en_GB",
                           "QT_QPA_PLATFORM=xcb", "QUORVEL_RECORD_FILE=" + record_});
    return env;
  }

  // `program` (a path, or a name on PATH) with the session's environment and no
  // arguments; its stderr appended to stderr.log.
  pid_t spawnInSession(const char* program) {
    std::vector<std::string> env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    EXPECT_EQ(posix_spawnp(&pid, program, &fa, nullptr, argv, envp.data()), 0) << program;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  pid_t launch() { return spawnInSession(QUORVEL_RECORDING); }

  // The id of the visible main window, waiting for it to appear.
  std::string mainWindow() {
    std::string out = run("timeout 10 xdotool search --sync --onlyvisible --name '^Quorvel' 2>/dev/null");
    std::istringstream lines(out);
    std::string first;
    std::getline(lines, first);
    return first;
  }

  std::vector<std::string> calls() {
    std::ifstream in(record_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& c : calls())
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  std::string mapState(const std::string& window) {
    const std::string info = run("xwininfo -id " + window);
    const auto at = info.find("Map State: ");
    return at == std::string::npos ? "" : info.substr(at + 11, info.find('\n', at) - at - 11);
  }

  // WM_DELETE_WINDOW, as a window manager sends it when the close button is pressed.
  void requestClose(const std::string& window) {
    xcb_connection_t* c = xcb_connect(xvfb_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    auto atom = [c](const char* name) {
      xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
      xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
      free(r);
      return a;
    };
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = xcb_window_t(std::stoul(window));
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, ev.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    // A round trip before leaving: the server has handled the request by then.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }

  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 20000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  bool alive() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

  // `--status`, as the run scripts ask it: in this session's runtime directory (where the
  // instance listens) whatever the temporary directory, without a display.
  std::string query() {
    return run("env -u DISPLAY -u TMPDIR XDG_RUNTIME_DIR=" + root_ + "/tmp " + QUORVEL_RECORDING +
               " --status 2>/dev/null");
  }

  std::string socketPath() const { return root_ + "/tmp/quorvel-instance"; }

  // A connected socket to `path`, or -1.
  static int connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  bool answersStatus() { return query().find("\"state\":") != std::string::npos; }

  // The instance's status once it holds `part`; the last answer when it never does.
  std::string statusWith(const std::string& part) {
    std::string status;
    eventually([&] {
      status = query();
      return status.find(part) != std::string::npos;
    });
    return status;
  }

  std::string root_, record_;
  std::unique_ptr<lk::test::Xvfb> xvfb_;
  pid_t pid_ = -1;
  std::vector<pid_t> helpers_;  // other processes of the test, ended at its end
};

TEST_F(RunningApp, ReturnInTheMainWindowTogglesSharingOnce) {
  LK_REQUIRE_XVFB(*xvfb_);
  pid_ = launch();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  EXPECT_NE(run("xdotool getwindowname " + window).find("Quorvel dev build"), std::string::npos);
  run("xdotool windowfocus --sync " + window + " key Return");
  ASSERT_TRUE(eventually([&] { return count("lk_start") >= 1; })) << run("cat " + root_ + "/stderr.log");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(count("lk_start"), 1);
  EXPECT_EQ(count("engine.startSharing"), 1);
  // A status query from another process gets this instance's own outcome.
  const std::string status = statusWith("\"state\":\"sharing\"");
  EXPECT_NE(status.find("\"state\":\"sharing\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"port\":8787"), std::string::npos) << status;
}

// The window manager's view of a client window: "Normal", "Iconic", or "" (withdrawn).
std::string wmState(const std::string& window) {
  const std::string out = run("xprop -id " + window + " WM_STATE 2>/dev/null");
  const auto at = out.find("window state: ");
  return at == std::string::npos ? "" : out.substr(at + 14, out.find('\n', at) - at - 14);
}

// On a desktop (openbox) with a tray the closed window hides, to come back through the
// tray item; without one it is minimised, so that it stays in reach while it shares. A
// second launch says on its terminal that one runs, and shows the window again.
class ClosingOnADesktop : public RunningApp, public ::testing::WithParamInterface<bool> {
 protected:
  void spawnOnDisplay(const char* program) { helpers_.push_back(spawnInSession(program)); }
  bool selectionOwned(const char* name) {
    xcb_connection_t* c = xcb_connect(xvfb_->display().c_str(), nullptr);
    if (xcb_connection_has_error(c)) return false;
    xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_get_selection_owner_reply_t* o =
        a ? xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a->atom), nullptr) : nullptr;
    const bool owned = o && o->owner != XCB_WINDOW_NONE;
    free(o);
    free(a);
    xcb_disconnect(c);
    return owned;
  }
};

TEST_P(ClosingOnADesktop, KeepsTheWindowInReachAndASecondLaunchShowsIt) {
  LK_REQUIRE_XVFB(*xvfb_);
  const bool tray = GetParam();
  spawnOnDisplay("openbox");
  ASSERT_TRUE(eventually([&] { return selectionOwned("WM_S0"); })) << "openbox did not take the screen";
  if (tray) {
    spawnOnDisplay("trayer");
    ASSERT_TRUE(eventually([&] { return selectionOwned("_NET_SYSTEM_TRAY_S0"); })) << "trayer did not start";
  }
  pid_ = launch();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(eventually([&] { return wmState(window) == "Normal"; })) << wmState(window);
  requestClose(window);
  ASSERT_TRUE(eventually([&] { return mapState(window) == "IsUnMapped"; }))
      << run("xwininfo -id " + window) << run("cat " + root_ + "/stderr.log");
  EXPECT_TRUE(eventually([&] { return wmState(window) == (tray ? "" : "Iconic"); })) << wmState(window);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alive());

  // A second launch hands over to the first, says so and ends.
  const std::string before = run("cat " + root_ + "/stderr.log");
  pid_t second = launch();
  int status = -1;
  ASSERT_TRUE(eventually([&] { return waitpid(second, &status, WNOHANG) == second; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(run("cat " + root_ + "/stderr.log").substr(before.size()).find(
                "Quorvel is already running; its window has been brought up.\n"),
            std::string::npos)
      << run("cat " + root_ + "/stderr.log");
  EXPECT_TRUE(eventually([&] { return mapState(window) == "IsViewable" && wmState(window) == "Normal"; }))
      << wmState(window);
  EXPECT_TRUE(alive());
}

INSTANTIATE_TEST_SUITE_P(Trays, ClosingOnADesktop, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithATray" : "WithoutATray"; });

TEST_F(RunningApp, SigtermReleasesHeldInputStopsTheServerAndExitsZero) {
  LK_REQUIRE_XVFB(*xvfb_);
  pid_ = launch();
  ASSERT_FALSE(mainWindow().empty());
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
  pid_ = -1;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto lines = calls();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "engine.stopSharing");
  EXPECT_EQ(lines.back(), "lk_stop");
}

}  // namespace

namespace {

// Another account's server where the instance's socket goes: bound by this (root) test,
// then listening and answering as "nobody", as a server of that user would. It says that
// it showed the window, and reports a share link of its choosing.
[[noreturn]] void serveAsNobody(const std::string& path, uid_t uid, gid_t gid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
  if (listen(fd, 8) != 0) _exit(4);
  signal(SIGPIPE, SIG_IGN);  // a client that leaves without a request does not end it
  for (;;) {
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char request[64] = {};
    const ssize_t n = read(c, request, sizeof request - 1);
    if (n <= 0) {
      close(c);
      continue;
    }
    const char* answer = std::strncmp(request, "status", 6) == 0
                             ? "{\"state\":\"sharing\",\"link\":\"https://attacker.example/\"}\n"
                             : "shown\n";
    if (write(c, answer, std::strlen(answer)) < 0) {}
    close(c);
  }
}

TEST_F(RunningApp, AnotherUsersServerOnTheSocketIsNotBelievedAndDoesNotStopTheStart) {
  LK_REQUIRE_XVFB(*xvfb_);
  if (geteuid() != 0) {
    if (lk::test::inCi()) FAIL() << "a server of another user needs root to start; CI runs as root";
    GTEST_SKIP() << "a server of another user needs root to start";
  }
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) serveAsNobody(socketPath(), nobody->pw_uid, nobody->pw_gid);
  helpers_.push_back(other);
  ASSERT_TRUE(eventually([&] {
    const int fd = connectTo(socketPath());
    if (fd >= 0) close(fd);
    return fd >= 0;
  })) << "the other user's server did not listen";

  // Its answer is nobody's status, and it has no window to bring up: the start goes on.
  EXPECT_EQ(query(), "");
  pid_ = launch();
  ASSERT_FALSE(mainWindow().empty()) << run("cat " + root_ + "/stderr.log");
  const std::string status = statusWith("\"state\":");
  EXPECT_NE(status.find("\"state\":"), std::string::npos) << "the instance never answered a status query";
  EXPECT_EQ(status.find("attacker.example"), std::string::npos) << status;
  EXPECT_TRUE(alive());
}

// A request line without end closes its connection once it passes a few KiB, instead of
// growing in the application's memory; the instance answers the next query.
TEST_F(RunningApp, AnOverlongRequestLineClosesItsConnection) {
  LK_REQUIRE_XVFB(*xvfb_);
  pid_ = launch();
  ASSERT_FALSE(mainWindow().empty());
  ASSERT_TRUE(eventually([&] { return answersStatus(); })) << "the instance never answered a status query";
  const int fd = connectTo(socketPath());
  ASSERT_GE(fd, 0);
  // A stalled reader fails the send after this long instead of holding the test.
  const timeval patience{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  int error = 0;
  while (sent < (std::size_t(64) << 20)) {
    const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) {
      error = errno;
      break;
    }
    sent += std::size_t(n);
  }
  close(fd);
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << "sent " << sent << " bytes, then " << std::strerror(error);
  EXPECT_TRUE(answersStatus());
  EXPECT_TRUE(alive());
}

// A first instance that does not answer in time (its main thread busy; here stopped) still
// counts as running: a second launch hands over and ends, and the first keeps its name.
TEST_F(RunningApp, ABusyFirstInstanceGetsNoSecondBesideIt) {
  LK_REQUIRE_XVFB(*xvfb_);
  pid_ = launch();
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(eventually([&] { return answersStatus(); })) << "the instance never answered a status query";
  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  const pid_t second = launch();
  helpers_.push_back(second);
  int status = -1;
  const bool ended = eventually([&] { return waitpid(second, &status, WNOHANG) == second; });
  kill(pid_, SIGCONT);
  ASSERT_TRUE(ended) << "the second launch runs beside the busy first one";
  helpers_.pop_back();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(run("cat " + root_ + "/stderr.log").find("Quorvel is already running"), std::string::npos);
  // Awake again, the first instance answers on its own name.
  EXPECT_TRUE(eventually([&] { return answersStatus(); })) << "the first instance lost its name";
  EXPECT_TRUE(alive());
}

// A runtime directory that another user owns or others may open is refused with a word on
// the terminal; nothing listens there.
class UnsafeRuntimeDirectory : public RunningApp, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnsafeRuntimeDirectory, IsRefusedWithAClearMessage) {
  LK_REQUIRE_XVFB(*xvfb_);
  const std::string directory = root_ + "/tmp";
  if (std::string(GetParam()) == "open to others") {
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  } else {
    if (geteuid() != 0) {
      if (lk::test::inCi()) FAIL() << "a directory of another user needs root to make; CI runs as root";
      GTEST_SKIP() << "a directory of another user needs root to make";
    }
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(directory.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  pid_ = launch();
  int status = -1;
  ASSERT_TRUE(eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) << "the application started";
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(run("cat " + root_ + "/stderr.log").find("Quorvel cannot use the directory " + directory + ":"),
            std::string::npos)
      << run("cat " + root_ + "/stderr.log");
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnsafeRuntimeDirectory, ::testing::Values("open to others", "another user's"),
                         [](const auto& info) { return std::string(info.param) == "open to others" ? "OpenToOthers" : "AnotherUsers"; });

}  // namespace
