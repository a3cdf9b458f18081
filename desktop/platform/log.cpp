#include "desktop/platform/log.hpp"

#include <syslog.h>
#include <unistd.h>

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
}  // namespace

void lkLog(std::string_view line) {
  std::string text(line);
  // "%s" keeps a '%' in a description from being read as a format.
  syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
  text.push_back('\n');
  // One write per line so that lines from several threads never interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  LogHook hook;
  {
    std::lock_guard lk(hookMutex());
    hook = hookSlot();
  }
  if (hook) hook(line);
}

LogHook setLogHook(LogHook hook) {
  std::lock_guard lk(hookMutex());
  std::swap(hookSlot(), hook);
  return hook;
}

}  // namespace larkspire::desktop
