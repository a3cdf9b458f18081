// The two permission lines. On X11 screen capture is allowed when the root window can be
// read and input is trusted when XTEST is there; no system prompt or settings pane
// exists, so a request only checks again a moment later.
#include "app/app_delegate.hpp"
#include "app/widgets.hpp"

namespace quorvel {

namespace {
constexpr int kRecheckDelayMs = 600;
}

void AppDelegate::refreshPermissions() {
  auto& probe = services_.engine->displayProbe();
  const bool screen = probe.captureAllowed();
  const bool input = probe.inputTrusted();
  screenPermission->setText(say(screen ? texts::screenGranted : texts::screenNotGranted));
  inputPermission->setText(say(input ? texts::inputGranted : texts::inputNotGranted));
  setTextColor(screenPermission, screen ? systemGreen() : systemOrange());
  setTextColor(inputPermission, input ? systemGreen() : systemOrange());
}

void AppDelegate::requestScreenPermission() {
  QPointer<AppDelegate> self(this);
  QTimer::singleShot(kRecheckDelayMs, this, [self] {
    if (self) self->refreshPermissions();
  });
}

void AppDelegate::requestInputPermission() {
  QPointer<AppDelegate> self(this);
  QTimer::singleShot(kRecheckDelayMs, this, [self] {
    if (self) self->refreshPermissions();
  });
}

}  // namespace quorvel
