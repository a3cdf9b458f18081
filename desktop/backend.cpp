#include "desktop/backend.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/app_settings.hpp"
#include "desktop/platform/log.hpp"
#include "desktop/texts.hpp"
#include "kit/json.hpp"

namespace larkspire::desktop {

using Json = nlohmann::json;

namespace {

// The frequent types stay out of the log.
bool quietType(const std::string& t) {
  static const std::set<std::string> quiet = {"frame", "video_packet", "status", "pointer", "button",
                                              "scroll", "key", "text", "clipboard_read", "clipboard_write"};
  return quiet.count(t) != 0;
}

bool isInputType(const std::string& t) {
  return t == "pointer" || t == "scroll" || t == "key" || t == "button" || t == "text";
}

const char* timingCategory(const std::string& t) {
  if (isInputType(t)) return "input";
  if (t == "frame" || t == "video_packet") return "media";
  return "other";
}

// A request's text as one log line can hold it: control characters escaped, so a
// request cannot write lines of its own into the log.
std::string loggable(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else {
      out += char(ch);
    }
  }
  return out;
}

// Numbers as a JSON writer prints them: whole values without a fraction.
Json number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

Json numberMap(const std::map<std::string, double>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = number(v);
  return o;
}

}  // namespace

DesktopBackend::DesktopBackend(Platform platform, std::unique_ptr<Capture> capture)
    : platform_(std::move(platform)), capture_(std::move(capture)), clipboard_(platform_.clipboard) {
  if (!platform_.clock) platform_.clock = systemClock();
  if (platform_.display) state_.displayID = platform_.display->mainDisplay();
}

DesktopBackend& DesktopBackend::shared() {
  static DesktopBackend* instance = [] {
    Platform p = makeX11Platform();
    auto capture = makeScreenCapture(p);
    return new DesktopBackend(std::move(p), std::move(capture));
  }();
  return *instance;
}

Reply DesktopBackend::handleRequest(std::span<const std::uint8_t> request) {
  std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  auto parsed = kit::json::try_parse(text, kit::json::Duplicates::last_wins);
  if (!parsed || !parsed->is_object()) return errorReply(say(Text::invalidRequest));
  auto typeIt = parsed->find("type");
  if (typeIt == parsed->end() || !typeIt->is_string()) return errorReply(say(Text::invalidRequest));
  const std::string type = typeIt->get<std::string>();

  Clock& clock = *platform_.clock;
  const double start = clock.uptimeSeconds();
  std::unique_lock lk(lock_);
  const double waitMs = (clock.uptimeSeconds() - start) * 1000;
  state_.lastLockWaitMs = waitMs;
  state_.maxLockWaitMs = std::max(state_.maxLockWaitMs, waitMs);

  if (!quietType(type)) {
    auto fmt = parsed->find("format");
    std::string format = fmt != parsed->end() && fmt->is_string() ? fmt->get<std::string>() : "-";
    lkLog("[LK] handle type=" + loggable(type) + " fmt=" + loggable(format), LogLevel::debug);
  }

  Reply reply;
  try {
    reply = dispatch(type, *parsed);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A fault inside one request must not take the host down; the viewer sees a failure.
    reply = errorReply(say(Text::internalResponseFailed));
  }
  recordTiming(type, start, lk);
  return reply;
}

Reply DesktopBackend::dispatch(const std::string& type, const Json& request) {
  if (type == "frame") return mediaReply(true);
  if (type == "video_packet") return mediaReply(false);
  if (type == "status") return statusReply();
  if (type == "begin" || type == "stream") return beginReply(request);
  if (type == "end") {
    controlOff();
    capture_->stopCapture();
    return encodeReply({{"ok", true}});
  }
  if (type == "release") {
    releasePressedInput();
    return encodeReply({{"ok", true}});
  }
  if (type == "control") {
    auto it = request.find("enabled");
    return setControlEnabled(it != request.end() && it->is_boolean() && it->get<bool>());
  }
  if (type == "clipboard_read" || type == "clipboard_write") return clipboardReply(type, request);
  if (isInputType(type)) return inputReply(type, request);
  return errorReply(say(Text::unsupportedRequest));
}

Reply DesktopBackend::mediaReply(bool frame) {
  DisplayProbe& probe = *platform_.display;
  if (!(probe.captureAllowed() && probe.online(state_.displayID))) {
    controlOff();
    return {};
  }
  if (frame) {
    SharedBytes jpeg = capture_->takeJpeg();
    if (!jpeg || jpeg->empty()) return {};
    return Reply::shared(std::move(jpeg));
  }
  return Reply::bytes(capture_->takePacket());
}

Reply DesktopBackend::beginReply(const Json& request) {
  controlOff();
  if (!state_.sharing) return errorReply(say(Text::sharingStopped));
  auto it = request.find("format");
  std::string format = it != request.end() && it->is_string() ? it->get<std::string>() : "jpeg";
  CaptureMedia media;
  if (format == "jpeg") media = CaptureMedia::jpeg;
  else if (format == "hevc-fmp4") media = CaptureMedia::hevcFmp4;
  else return errorReply(say(Text::unsupportedFormat));
  capture_->startCapture(state_.displayID, media, state_.maxWidth, state_.fps, state_.jpegQuality);
  return encodeReply({{"ok", true}});
}

Reply DesktopBackend::clipboardReply(const std::string& type, const Json& request) {
  DisplayProbe& probe = *platform_.display;
  bool allowed = state_.controlEnabled && state_.sharing && probe.inputTrusted() && screenAvailable();
  if (allowed) {
    auto session = probe.session();
    allowed = session && session->onConsole && !session->locked;
  }
  if (!allowed) {
    controlOff();
    return errorReply(say(Text::clipboardNeedsControl));
  }
  try {
    if (type == "clipboard_read") return encodeReply(clipboard_.readClipboard());
    clipboard_.writeClipboard(request);
    return encodeReply({{"ok", true}});
  } catch (const DesktopClipboard::Failure& f) {
    return errorReply(f.message());
  }
}

Reply DesktopBackend::inputReply(const std::string& type, const Json& request) {
  if (!state_.controlEnabled) return errorReply(say(Text::controlNotEnabled));
  Clock& clock = *platform_.clock;
  const double checkStart = clock.uptimeSeconds();
  bool passed = platform_.display->inputTrusted() && screenAvailable();
  state_.lastPermissionCheckMs = (clock.uptimeSeconds() - checkStart) * 1000;
  if (!passed) {
    controlOff();
    return errorReply(say(Text::controlStopped));
  }
  const double injectStart = clock.uptimeSeconds();
  Reply r = injectInput(type, request);
  state_.lastInjectionMs = (clock.uptimeSeconds() - injectStart) * 1000;
  return r;
}

bool DesktopBackend::screenAvailable() {
  DisplayProbe& probe = *platform_.display;
  return probe.captureAllowed() && probe.online(state_.displayID) && capture_->frameReady();
}

void DesktopBackend::controlOff() {
  releasePressedInput();
  state_.controlEnabled = false;
}

Reply DesktopBackend::setControlEnabled(bool enabled) {
  if (!enabled) {
    controlOff();
    return encodeReply({{"ok", true}, {"enabled", false}});
  }
  if (!platform_.display->inputTrusted()) {
    // Held input stays: nothing could have been injected without the permission.
    state_.controlEnabled = false;
    return errorReply(say(Text::inputUnavailable));
  }
  if (state_.sharing && screenAvailable()) {
    state_.controlEnabled = true;
    return encodeReply({{"ok", true}, {"enabled", true}});
  }
  controlOff();
  return errorReply(say(Text::waitForFrame));
}

Reply DesktopBackend::statusReply() {
  DisplayProbe& probe = *platform_.display;
  const Rect bounds = probe.bounds(state_.displayID);
  CaptureSnapshot snap = capture_->snapshot();
  const bool captureAllowed = probe.captureAllowed();
  const bool trusted = probe.inputTrusted();
  if (!snap.ready || !captureAllowed || !trusted) controlOff();
  const bool online = probe.online(state_.displayID);

  Json o = Json::object();
  o["capture"] = captureAllowed;
  o["input"] = trusted;
  o["control"] = state_.controlEnabled;
  o["displayWidth"] = static_cast<std::int64_t>(std::trunc(bounds.width));
  o["displayHeight"] = static_cast<std::int64_t>(std::trunc(bounds.height));
  o["ready"] = snap.ready && online;
  o["media"] = captureMediaText(snap.media);
  o["bitrate"] = snap.bitrate;
  if (snap.mediaEpoch) o["mediaEpoch"] = *snap.mediaEpoch;
  if (snap.timings) o["mediaTimings"] = numberMap(*snap.timings);
  o["backendTimings"] = {
      {"counts", numberMap(state_.performanceCounts)},
      {"lastMs", numberMap(state_.performanceLast)},
      {"maxMs", numberMap(state_.performanceMax)},
      {"permissionCheckMs", number(state_.lastPermissionCheckMs)},
      {"injectionMs", number(state_.lastInjectionMs)},
      {"lockWaitMs", number(state_.lastLockWaitMs)},
      {"maxLockWaitMs", number(state_.maxLockWaitMs)},
  };
  const auto settings = app_settings::snapshot();
  if (snap.media == CaptureMedia::hevcFmp4 && snap.bitrate > 0)
    o["encoder"] = platform_.hevc ? platform_.hevc->describe(settings.language) : std::string("HEVC");
  else
    o["encoder"] = text(Text::encoderNotRunning, settings.language);
  o["language"] = app_settings::languageText(settings.language);
  o["format"] = app_settings::encodingText(settings.encoding);
  if (snap.error) o["message"] = *snap.error;
  if (snap.mediaError) o["mediaError"] = *snap.mediaError;
  return encodeReply(o);
}

Reply DesktopBackend::encodeReply(const Json& object) {
  try {
    return Reply::text(object.dump(-1, ' ', false, Json::error_handler_t::strict));
  } catch (const Json::exception&) {
    return Reply::text(std::string("{\"error\":\"") + say(Text::internalResponseFailed) + "\"}");
  }
}

Reply DesktopBackend::errorReply(const std::string& text) { return encodeReply({{"error", text}}); }

void DesktopBackend::recordTiming(const std::string& type, double start, std::unique_lock<std::mutex>& held) {
  const std::string category = timingCategory(type);
  const double ms = (platform_.clock->uptimeSeconds() - start) * 1000;
  state_.performanceCounts[category] += 1;
  state_.performanceLast[category] = ms;
  double& max = state_.performanceMax[category];
  max = std::max(max, ms);
  held.unlock();
}

void DesktopBackend::startSharing(DisplayId display, int maxWidth, double jpegQuality, int fps) {
  std::lock_guard lk(lock_);
  releasePressedInput();
  state_.displayID = display;
  state_.maxWidth = std::clamp(maxWidth, 640, 3840);
  state_.jpegQuality = std::isfinite(jpegQuality) ? std::clamp(jpegQuality, 0.3, 0.9) : 0.62;
  state_.fps = std::clamp(fps, 1, 60);
  state_.sharing = true;
  state_.controlEnabled = false;
}

void DesktopBackend::stopSharing() {
  std::lock_guard lk(lock_);
  releasePressedInput();
  state_.sharing = false;
  state_.controlEnabled = false;
  capture_->stopCapture();
}

}  // namespace larkspire::desktop
