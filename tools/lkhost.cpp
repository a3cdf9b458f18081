// lkhost --config JSON
//
// Drives the core through its C interface the way the application does: lk_start with
// the configuration and a desktop engine, the status as one JSON line every 500 ms on
// standard output, lk_stop on SIGTERM or SIGINT, then exit 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
  std::fprintf(stderr, "usage: lkhost --config JSON\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  bool have_config = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      config = argv[++i];
      have_config = true;
    } else {
      return usage();
    }
  }
  if (!have_config) return usage();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so only the wait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (char* err = lk_start(config.c_str(), no_desktop_request, no_desktop_free)) {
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
    if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) break;
  }
  lk_stop();
  char* s = lk_status();
  std::printf("%s\n", s);
  lk_string_free(s);
  return 0;
}
