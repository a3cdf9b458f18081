// Every fixed text of the engine that exists in both languages, in one table. A text is
// read in the interface language at the moment it is produced.
#pragma once

#include <cstddef>
#include <string>

#include "desktop/app_settings.hpp"

namespace larkspire::desktop {

enum class Text {
  // request dispatcher
  invalidRequest,
  unsupportedRequest,
  sharingStopped,
  unsupportedFormat,
  clipboardNeedsControl,
  controlNotEnabled,
  controlStopped,
  inputUnavailable,
  waitForFrame,
  internalResponseFailed,
  encoderNotRunning,
  // screen capture
  displayNotCapturable,
  displayDisconnected,
  displayInvalidSize,
  captureStoppedPrefix,
  screenPaused,
  screenPausedOrNoPermission,
  imageConversionFailed,
  jpegEncoderUnavailable,
  jpegEncodingFailed,
  captureUnavailable,
  // descriptions of the X11 frame source, for the capture's stop and start failures
  displayGone,
  windowSystemLost,
  windowSystemUnreachable,
  screenUnreadable,
  pixelFormatUnsupported,
  // input injection
  invalidPointer,
  pointerFailed,
  invalidButton,
  buttonFailed,
  invalidScroll,
  scrollFailed,
  invalidKey,
  keyFailed,
  invalidText,
  textFailed,
  unsupportedInput,
  count_,
};

struct TextEntry {
  Text id;
  const char* en;
  const char* zh;
};

// The whole table, in the order of `Text`.
const TextEntry* textTable(std::size_t& count);

const char* text(Text id, app_settings::Language language);
// In the current interface language.
std::string say(Text id);

}  // namespace larkspire::desktop
