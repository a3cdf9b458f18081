// The settings between the user defaults and the controls.
#include "app/app_delegate.hpp"
#include "app/option_tables.hpp"
#include "app/port_text.hpp"

namespace quorvel {

namespace {

template <class T, class V>
int indexOf(std::span<const Option<T>> table, const V& value, int fallback) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].value == value) return int(i);
  return fallback;
}

bool on(const QCheckBox* box) { return box->checkState() == Qt::Checked; }

}  // namespace

void AppDelegate::loadSettings() {
  // 1-2.
  portField->setText(QString::number(defaults->integer("port")));
  lanCheck->setChecked(defaults->boolean("lan"));
  tunnelCheck->setChecked(defaults->boolean("tunnelEnabled"));
  internetPopup->setCurrentIndex(0);
  autoCheck->setChecked(defaults->boolean("autoStart"));
  // 3-6.
  fpsPopup->setCurrentIndex(indexOf(frameRateOptions(), defaults->integer("fps"), kDefaultFrameRateIndex));
  const std::string format = defaults->text("format").toStdString();
  int formatIndex = kDefaultEncodingIndex;
  for (std::size_t i = 0; i < encodingOptions().size(); ++i)
    if (format == encodingOptions()[i].value) formatIndex = int(i);
  formatPopup->setCurrentIndex(formatIndex);
  widthPopup->setCurrentIndex(indexOf(frameWidthOptions(), defaults->integer("maxWidth"), kDefaultFrameWidthIndex));
  setQuality(defaults->real("quality"));
  // 7. The password.
  const std::optional<bool> remember = defaults->storedBoolean("rememberPassword");
  if (devNoAuth) {
    passwordField->clear();
  } else if (remember == false) {
    rememberPasswordCheck->setChecked(false);
    passwordField->setText(QString::fromStdString(generateAccessPassword(services_.random)));
  } else {
    const PasswordRead read = services_.passwords->readAccessPassword();
    if (read.failed) {
      passwordLoaded = false;
      showFailure([] { return say(texts::keychainReadFailed); });
    } else {
      rememberPasswordCheck->setChecked(read.password.has_value() || remember == true);
      passwordField->setText(QString::fromStdString(read.password ? *read.password
                                                                  : generateAccessPassword(services_.random)));
    }
  }
  // 8.
  plainPasswordField->setText(passwordField->text());
  // 9.
  if (displays.empty()) {
    displayPopup->clear();
    displayPopup->addItem(say(texts::noDisplayFound));
    displayPopup->setEnabled(false);
  }
}

bool AppDelegate::commitSettings() {
  const std::optional<int> port = parsePort(portField->text());
  if (!port) {
    showFailure([] { return say(texts::badPort); });
    return false;
  }
  const int fps = clampedOption(frameRateOptions(), fpsPopup->currentIndex()).value;
  const int width = clampedOption(frameWidthOptions(), widthPopup->currentIndex()).value;
  saveSettings(*port, fps, width);
  return true;
}

void AppDelegate::saveSettings(int port, int fps, int maxWidth) {
  defaults->set("port", port);
  defaults->set("lan", on(lanCheck));
  defaults->set("tunnelEnabled", on(tunnelCheck));
  defaults->set("internetTransport", "frp");
  defaults->set("autoStart", on(autoCheck));
  defaults->set("fps", fps);
  defaults->set("maxWidth", maxWidth);
  defaults->set("quality", quality());
  defaults->set("format", clampedOption(encodingOptions(), formatPopup->currentIndex()).value);
  defaults->set("rememberPassword", on(rememberPasswordCheck));
}

void AppDelegate::autoStartChanged() { defaults->set("autoStart", on(autoCheck)); }

}  // namespace quorvel
