// The user's actions on the password and the copy actions of the window.
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include "app/app_delegate.hpp"

namespace quorvel {

namespace {

void copyText(const QString& text) {
  QClipboard* board = QGuiApplication::clipboard();
  board->clear();
  board->setText(text);
}

}  // namespace

void AppDelegate::setNotice(TextPair text) {
  notice = text;
  noticeLabel->setText(say(text));
  noticeLabel->show();
}

void AppDelegate::regeneratePassword() {
  if (running || busy || !passwordLoaded) return;
  const QString password = QString::fromStdString(generateAccessPassword(services_.random));
  passwordField->setText(password);
  plainPasswordField->setText(password);
  copyPasswordButton->setEnabled(true);
  setNotice(texts::noticePasswordGenerated);
}

void AppDelegate::copyPasswordAction() {
  equalizePasswordFields();
  const QString password = visiblePasswordField()->text();
  if (password.isEmpty()) return;
  copyText(password);
  setNotice(texts::noticePasswordCopied);
}

void AppDelegate::togglePasswordVisibility() {
  const bool show = showPasswordCheck->isChecked();
  QLineEdit* nowVisible = show ? plainPasswordField : passwordField;
  QLineEdit* wasVisible = show ? passwordField : plainPasswordField;
  nowVisible->setText(wasVisible->text());
  passwordField->setVisible(!show);
  plainPasswordField->setVisible(show);
  nowVisible->setFocus();
}

void AppDelegate::passwordTextChanged(QLineEdit* field) {
  QLineEdit* other = field == passwordField ? plainPasswordField : passwordField;
  if (other->text() != field->text()) other->setText(field->text());
  copyPasswordButton->setEnabled(!field->text().isEmpty());
}

void AppDelegate::copyShareLink() {
  if (auto link = viewerLink()) {
    copyText(*link);
    setNotice(texts::noticeLinkCopied);
  }
}

void AppDelegate::copyDeviceIDAction() {
  const QString code = readDeviceCode();
  if (code.isEmpty()) return;
  copyText(code);
  setNotice(texts::noticeDeviceCodeCopied);
}

// The debug lines are copied only while they hold a stream's address, not a fallback text.
void AppDelegate::copyDebugLocalAction() {
  if (!running || debugStreamPath.isEmpty() || !debugLocal->text().startsWith("http://")) return;
  copyText(debugLocal->text());
}

void AppDelegate::copyDebugLANAction() {
  if (!running || debugStreamPath.isEmpty() || !debugLAN->text().startsWith("http://")) return;
  copyText(debugLAN->text());
}

void AppDelegate::debugHostChanged() { refreshDebugAddresses(); }

void AppDelegate::openBrowser() {
  auto link = viewerLink();
  if (!link) return;
  const QUrl url(*link, QUrl::StrictMode);
  if (url.isValid()) QDesktopServices::openUrl(url);
}

}  // namespace quorvel
