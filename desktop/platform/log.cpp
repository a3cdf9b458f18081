#include "desktop/platform/log.hpp"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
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
}  // namespace

void lkLog(std::string_view line, LogLevel level) {
  std::string text(line);
  // "%s" keeps a '%' in a description from being read as a format.
  syslog(LOG_USER | (level == LogLevel::debug ? LOG_DEBUG : LOG_NOTICE), "%s", text.c_str());
  if (echoToStderr.load(std::memory_order_relaxed)) {
    text.push_back('\n');
    // One write per line so that lines from several threads never interleave.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  }
  LogHook hook;
  {
    std::lock_guard lk(hookMutex());
    hook = hookSlot();
  }
  if (hook) hook(line);
}

bool setLogEcho(bool echo) { return echoToStderr.exchange(echo); }

LogHook setLogHook(LogHook hook) {
  std::lock_guard lk(hookMutex());
  std::swap(hookSlot(), hook);
  return hook;
}

}  // namespace larkspire::desktop
