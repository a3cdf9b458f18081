// One xcb connection behind one lock. xcb never exits the process on a protocol error or
// a lost server (unlike Xlib's default handlers): errors come back as replies, and a
// dead connection only reports itself, after which the next use reconnects (at most
// once a second, so a missing server costs nothing per request).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "desktop/platform/clock.hpp"

namespace larkspire::desktop::x11 {

struct Extensions {
  bool xtest = false;
  bool randrMonitors = false;  // RandR 1.5 or later
  bool screensaver = false;
  bool dpms = false;
};

struct Handle {
  xcb_connection_t* c;
  xcb_screen_t* screen;
  const Extensions& ext;
  // Changes with every new connection: state kept about a server is stale when it does.
  std::uint64_t generation;
};

class Connection {
 public:
  // `display` empty: $DISPLAY at each connection attempt.
  Connection(std::string display, std::shared_ptr<Clock> clock);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `f(Handle&)` under the lock; nothing when no connection can be had. A request
  // that finds the connection broken leaves it to be replaced on the next use.
  template <class F>
  auto with(F f) -> std::optional<std::invoke_result_t<F&, Handle&>> {
    std::lock_guard lk(lock_);
    if (!ensureLocked()) return std::nullopt;
    Handle h{c_, screen_, ext_, generation_};
    return f(h);
  }

 private:
  bool ensureLocked();
  void dropLocked();

  std::mutex lock_;
  std::string display_;
  std::shared_ptr<Clock> clock_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  Extensions ext_;
  double lastAttempt_ = -1e9;
  std::uint64_t generation_ = 0;
};

}  // namespace larkspire::desktop::x11
