#include "desktop/platform/log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace larkspire::desktop {

namespace {
std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
LogHook& hookSlot() {
  static LogHook h;
  return h;
}
std::atomic<bool> echoToStderr{false};
std::atomic<LogTarget> target{LogTarget::undecided};

bool socketAnswers(const char* path, int type) {
  sockaddr_un address{};
  if (std::strlen(path) >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

LogTarget currentTarget() {
  LogTarget t = target.load(std::memory_order_acquire);
  if (t != LogTarget::undecided) return t;
  const LogTarget found = systemLogListening(_PATH_LOG) ? LogTarget::systemLog : LogTarget::standardError;
  // A concurrent first line may have decided (or a test set it) meanwhile: that one holds.
  if (target.compare_exchange_strong(t, found, std::memory_order_acq_rel)) return found;
  return t;
}

void writeStderr(std::string text) {
  text.push_back('\n');
  // One write per line so that lines from several threads never interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}
}  // namespace

bool systemLogListening(const char* path) {
  return socketAnswers(path, SOCK_DGRAM) || socketAnswers(path, SOCK_STREAM);
}

void lkLog(std::string_view line, LogLevel level) {
  std::string text(line);
  const bool echo = echoToStderr.load(std::memory_order_relaxed);
  if (currentTarget() == LogTarget::systemLog) {
    // "%s" keeps a '%' in a description from being read as a format.
    syslog(LOG_USER | (level == LogLevel::debug ? LOG_DEBUG : LOG_NOTICE), "%s", text.c_str());
    if (echo) writeStderr(text);
  } else if (echo || level == LogLevel::notice) {
    writeStderr(text);
  }
  LogHook hook;
  {
    std::lock_guard lk(hookMutex());
    hook = hookSlot();
  }
  if (hook) hook(line);
}

bool setLogEcho(bool echo) { return echoToStderr.exchange(echo); }

LogTarget setLogTarget(LogTarget t) { return target.exchange(t); }

LogHook setLogHook(LogHook hook) {
  std::lock_guard lk(hookMutex());
  std::swap(hookSlot(), hook);
  return hook;
}

}  // namespace larkspire::desktop
