#include "webrtc/library.hpp"

#include <rtc/rtc.h>

#include <mutex>
#include <string>

#include "kit/log.hpp"
#include "webrtc/text.hpp"

namespace larkspire::webrtc {
namespace {

// Held across rtcCleanup, so that no new user starts while the library tears down.
std::mutex g_mutex;
std::size_t g_users = 0;
bool g_logger_connected = false;

kit::log::Level facade_level(rtcLogLevel l) {
  switch (l) {
    case RTC_LOG_FATAL:
    case RTC_LOG_ERROR: return kit::log::Level::error;
    case RTC_LOG_WARNING: return kit::log::Level::warn;
    case RTC_LOG_INFO: return kit::log::Level::info;
    case RTC_LOG_DEBUG: return kit::log::Level::debug;
    default: return kit::log::Level::trace;
  }
}

// Runs on the library's threads; the facade is safe there.
void forward_log(rtcLogLevel level, const char* message) {
  auto l = facade_level(level);
  if (!kit::log::enabled(l, library_log_target)) return;
  kit::log::write(l, library_log_target, with_replacement(message ? message : ""));
}

// The most detailed level the facade admits for the library's target at this moment;
// messages below it are not even formatted by the library.
rtcLogLevel library_level() {
  using kit::log::Level;
  if (kit::log::enabled(Level::trace, library_log_target)) return RTC_LOG_VERBOSE;
  if (kit::log::enabled(Level::debug, library_log_target)) return RTC_LOG_DEBUG;
  if (kit::log::enabled(Level::info, library_log_target)) return RTC_LOG_INFO;
  if (kit::log::enabled(Level::warn, library_log_target)) return RTC_LOG_WARNING;
  if (kit::log::enabled(Level::error, library_log_target)) return RTC_LOG_ERROR;
  return RTC_LOG_NONE;
}

// The library's worker pool runs every DTLS record and SCTP packet of a connection as a
// task. By default it has one thread per core, and the packets of one picture (about 360 of
// them, one task each) then hop between many threads that wake one another and contend on
// the association's locks. The tunnel carries one visitor at a time, so the smallest pool
// the library allows (two threads) does the work with fewer wake-ups: in
// bench/viewer_e2e/tunnel_viewer.js at 1080p the host's CPU per picture through the tunnel
// fell by 3 ms (of about 27 ms above the direct path), with the same frame rate. Read when
// the library spawns its threads.
constexpr unsigned kWorkerThreads = 2;

void acquire() {
  std::lock_guard lk(g_mutex);
  if (!g_logger_connected) {
    g_logger_connected = true;
    rtcInitLogger(library_level(), forward_log);
    rtcSetThreadPoolSize(kWorkerThreads);
  }
  ++g_users;
}

void release() {
  std::lock_guard lk(g_mutex);
  if (--g_users == 0) rtcCleanup();
}

}  // namespace

LibraryUse::LibraryUse() { acquire(); }
LibraryUse::LibraryUse(const LibraryUse&) { acquire(); }
LibraryUse& LibraryUse::operator=(const LibraryUse&) { return *this; }
LibraryUse::~LibraryUse() { release(); }

std::size_t LibraryUse::count() {
  std::lock_guard lk(g_mutex);
  return g_users;
}

}  // namespace larkspire::webrtc
