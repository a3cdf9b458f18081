// The engine behind the two callbacks: one process-wide object that answers every desktop
// request under one lock and owns the settings of the running share, the capture, the
// clipboard, the held keys and buttons, and the request timings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/capture/capture.hpp"
#include "desktop/clipboard/desktop_clipboard.hpp"
#include "desktop/platform/platform.hpp"
#include "desktop/reply.hpp"

namespace larkspire::desktop {

// Everything guarded by the backend's lock.
struct BackendState {
  DisplayId displayID = 0;
  int maxWidth = 1920;
  double jpegQuality = 0.62;
  int fps = 30;
  bool sharing = false;
  bool controlEnabled = false;
  std::set<std::uint16_t> pressedKeys;  // macOS virtual key codes
  std::set<int> pressedButtons;         // 0 left, 1 middle, 2 right
  std::map<std::string, double> performanceCounts;
  std::map<std::string, double> performanceLast;
  std::map<std::string, double> performanceMax;
  double lastPermissionCheckMs = 0;
  double lastInjectionMs = 0;
  double lastLockWaitMs = 0;
  double maxLockWaitMs = 0;
};

class DesktopBackend {
 public:
  DesktopBackend(Platform platform, std::unique_ptr<Capture> capture);
  DesktopBackend(const DesktopBackend&) = delete;
  DesktopBackend& operator=(const DesktopBackend&) = delete;

  // The process-wide engine on the X11 platform; created on first use, never destroyed.
  static DesktopBackend& shared();

  // One request in, one reply out; never throws except on a failed allocation.
  Reply handleRequest(std::span<const std::uint8_t> request);

  // The application's start of sharing: held input released, the share configured
  // (width clamped into 640...3840, quality into 0.3...0.9, fps into 1...60), sharing
  // on, control off. The capture starts with the viewer's first "begin".
  void startSharing(DisplayId display, int maxWidth, double jpegQuality, int fps);
  // The application's stop of sharing and its termination: held input released, sharing
  // and control off, capture stopped.
  void stopSharing();

  // Runs `f(BackendState&)` holding the lock: for the application shell and for tests.
  template <class F>
  auto withState(F f) {
    std::lock_guard lk(lock_);
    return f(state_);
  }

  const Platform& platform() const { return platform_; }
  Capture& capture() { return *capture_; }

 private:
  // Everything below runs with `lock_` held.
  Reply dispatch(const std::string& type, const nlohmann::json& request);
  Reply mediaReply(bool frame);
  Reply beginReply(const nlohmann::json& request);
  Reply clipboardReply(const std::string& type, const nlohmann::json& request);
  Reply inputReply(const std::string& type, const nlohmann::json& request);
  Reply statusReply();
  Reply setControlEnabled(bool enabled);
  Reply encodeReply(const nlohmann::json& object);
  Reply errorReply(const std::string& text);
  void recordTiming(const std::string& type, double start, std::unique_lock<std::mutex>& held);
  bool screenAvailable();  // capture permission, display online, a frame ready
  void controlOff();       // held input released, control off
  // Input injection.
  void releasePressedInput();
  Reply injectInput(const std::string& type, const nlohmann::json& request);
  // The request's "x" and "y" (0...1 each) on the controlled display, in global coordinates.
  std::optional<Point> displayPoint(const nlohmann::json& request);
  std::uint64_t modifierFlags() const;

  std::mutex lock_;
  Platform platform_;
  std::unique_ptr<Capture> capture_;
  DesktopClipboard clipboard_;
  BackendState state_;
};

}  // namespace larkspire::desktop
