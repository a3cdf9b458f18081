// lkhost --config JSON [--desktop none|fake:SCRIPT.json|x11]
//
// Drives the core through its C interface the way the application does: lk_start with
// the configuration and a desktop engine, the status as one JSON line every 500 ms on
// standard output, lk_stop on SIGTERM or SIGINT, then exit 0. SIGUSR1 moves the viewer
// sessions' clock 15 s ahead and prints {"sessionClockAheadMs":<total>}, so that a test of
// the idle limit need not wait it out.
//
// Desktop engines: "none" (the default) answers every request with an error; "fake:"
// the scripted engine (its log file named by LK_FAKE_DESKTOP_LOG); "x11" the real
// engine on $DISPLAY, sharing the main display at the configured frame rate.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/engine.hpp"
#include "src/session_clock.hpp"
#include "desktop/fake_engine/fake_desktop.h"
#include "kit/json.hpp"
#include "larkspire.h"

namespace {

const char kNoDesktop[] = "{\"error\":\"no desktop engine in this host\"}";

// The minimal engine: every request is answered with an error.
uint8_t* no_desktop_request(const uint8_t*, size_t, size_t* reply_len) {
  if (!reply_len) return nullptr;
  size_t n = sizeof kNoDesktop - 1;
  auto* p = static_cast<uint8_t*>(std::malloc(n));
  if (!p) return nullptr;
  std::memcpy(p, kNoDesktop, n);
  *reply_len = n;
  return p;
}

void no_desktop_free(uint8_t* reply, size_t) { std::free(reply); }

int usage() {
  std::fprintf(stderr, "usage: lkhost --config JSON [--desktop none|fake:SCRIPT.json|x11]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, desktop = "none";
  bool have_config = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      config = argv[++i];
      have_config = true;
    } else if (a == "--desktop" && i + 1 < argc) {
      desktop = argv[++i];
    } else {
      return usage();
    }
  }
  if (!have_config) return usage();
  constexpr std::chrono::milliseconds kClockStep{15000};
  std::chrono::milliseconds ahead{0};

  lk_desktop_request_fn request = no_desktop_request;
  lk_desktop_free_fn release = no_desktop_free;
  bool real = false;
  if (desktop.rfind("fake:", 0) == 0) {
    if (fakeDesktopConfigure(desktop.c_str() + 5, nullptr) != 0) return 1;
    request = fakeDesktopRequest;
    release = fakeDesktopFree;
  } else if (desktop == "x11") {
    auto engine = larkspire::desktop::realEngine();
    request = engine.request;
    release = engine.release;
    real = true;
    int fps = 30;
    if (auto cfg = kit::json::try_parse(config, kit::json::Duplicates::last_wins); cfg && cfg->is_object())
      if (auto f = kit::json::as_integer<int>(cfg->value("fps", kit::json::Json(30)))) fps = *f;
    larkspire::desktop::startRealEngineSharing(fps);
  } else if (desktop != "none") {
    return usage();
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  // Blocked before any thread starts, so only the wait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (char* err = lk_start(config.c_str(), request, release)) {
    std::fprintf(stderr, "lk_start: %s\n", err);
    lk_string_free(err);
    return 1;
  }
  for (;;) {
    char* s = lk_status();
    std::printf("%s\n", s);
    std::fflush(stdout);
    lk_string_free(s);
    timespec wait{0, 500 * 1000 * 1000};
    int sig = sigtimedwait(&stop_signals, nullptr, &wait);
    if (sig == SIGUSR1) {
      lk::session_clock::advance(kClockStep);
      ahead += kClockStep;
      std::printf("{\"sessionClockAheadMs\":%lld}\n", static_cast<long long>(ahead.count()));
      std::fflush(stdout);
    } else if (sig > 0) {
      break;
    }
  }
  lk_stop();
  if (real) larkspire::desktop::stopRealEngineSharing();
  char* s = lk_status();
  std::printf("%s\n", s);
  lk_string_free(s);
  return 0;
}
