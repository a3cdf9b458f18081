// The main window: header, access card, status card, the (never shown) diagnostics card,
// the two actions, the notice line, the update buttons and the mode warning.
#include <QHBoxLayout>
#include <QKeySequence>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/app_delegate.hpp"
#include "app/option_tables.hpp"
#include "app/titled.hpp"
#include "app/widgets.hpp"
#include "app/windows.hpp"

namespace quorvel {

namespace {

QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

void wrapLines(QLabel* label, int lines) {
  label->setWordWrap(true);
  label->setMaximumHeight(label->fontMetrics().lineSpacing() * lines + 2);
}

}  // namespace

void AppDelegate::buildWindows() {
  displays = displayList(services_.engine->displayProbe());

  window = new MainWindow(*this);
  window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
  // 480 x 500 is the content's size (taller when its texts need it, see MainContent); the
  // menu bar sits above it, as a separate bar would.
  window->layout()->setSizeConstraint(QLayout::SetFixedSize);
  appliers.push_back([this] {
    const QString version = QUORVEL_VERSION;
    window->setWindowTitle(say(texts::windowTitlePrefix) + (version.isEmpty() ? say(texts::devBuild) : version));
  });
  window->setCentralWidget(buildMainContent());
  window->setMenuBar(buildMainMenu());
  // Return starts or stops sharing from anywhere in the window.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), window);
    connect(shortcut, &QShortcut::activated, this, &AppDelegate::toggleServer);
  }

  settingsWindow = new SettingsPanel(*this);
  settingsWindow->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                 Qt::CustomizeWindowHint);
  settingsWindow->setMinimumSize(560, 440);
  settingsWindow->resize(560, 650);
  appliers.push_back([this] { settingsWindow->setWindowTitle(say(texts::settingsTitle)); });
  buildSettingsContent(settingsWindow);

  configControls = {passwordField, plainPasswordField, rememberPasswordCheck, regeneratePasswordButton,
                    portField,     lanCheck,           tunnelCheck,           fpsPopup,
                    formatPopup,   widthPopup,         displayPopup,          qualitySlider};
}

QWidget* AppDelegate::buildMainContent() {
  auto* content = new MainContent;
  auto* stack = new QVBoxLayout(content);
  stack->setSpacing(14);
  stack->setContentsMargins(20, 20, 20, 20);

  // 1. Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(makeLabel(texts::appName, 24, QFont::Bold));
  header->addStretch(1);
  header->addWidget(languageButton);
  header->addWidget(advancedButton);
  stack->addLayout(header);
  appliers.push_back([this] {
    languageButton->setText(say(texts::languageButton));
    languageButton->setToolTip(say(texts::languageButtonTip));
  });
  titled(appliers, advancedButton, texts::settingsButton);
  connect(languageButton, &QPushButton::clicked, this, &AppDelegate::toggleLanguage);
  connect(advancedButton, &QPushButton::clicked, this, &AppDelegate::toggleAdvanced);

  // 2. Access card.
  auto* access = new QWidget;
  auto* accessStack = new QVBoxLayout(access);
  accessStack->setContentsMargins(0, 0, 0, 0);
  accessStack->setSpacing(3);
  accessStack->addWidget(titled(appliers, makeLabel("", 12, QFont::Medium), texts::deviceCode));
  auto* codeRow = new QHBoxLayout;
  deviceIDValue->setTextInteractionFlags(Qt::TextSelectableByMouse);
  codeRow->addWidget(deviceIDValue, 1);
  codeRow->addWidget(titled(appliers, copyDeviceID, texts::copyCode));
  accessStack->addLayout(codeRow);
  accessStack->addWidget(separator());
  accessStack->addWidget(titled(appliers, makeLabel("", 12, QFont::Medium), texts::accessPassword));
  for (QLineEdit* field : {passwordField, plainPasswordField}) {
    field->setFont(monospaced(14, QFont::Normal));
    field->setFixedHeight(28);
    accessStack->addWidget(field);
    connect(field, &QLineEdit::textEdited, this, [this, field] { passwordTextChanged(field); });
  }
  plainPasswordField->hide();
  auto* passwordRow = new QHBoxLayout;
  passwordRow->addWidget(titled(appliers, showPasswordCheck, texts::showPassword));
  passwordRow->addWidget(titled(appliers, copyPasswordButton, texts::copyPassword));
  passwordRow->addWidget(titled(appliers, copyLinkButton, texts::copyLink));
  passwordRow->addStretch(1);
  appliers.push_back([this] { copyLinkButton->setToolTip(say(texts::copyLinkTip)); });
  accessStack->addLayout(passwordRow);
  connect(copyDeviceID, &QPushButton::clicked, this, &AppDelegate::copyDeviceIDAction);
  connect(showPasswordCheck, &QCheckBox::clicked, this, &AppDelegate::togglePasswordVisibility);
  connect(copyPasswordButton, &QPushButton::clicked, this, &AppDelegate::copyPasswordAction);
  connect(copyLinkButton, &QPushButton::clicked, this, &AppDelegate::copyShareLink);
  stack->addWidget(makeCard(access));

  // 3. Status card.
  auto* status = new QWidget;
  auto* statusStack = new QVBoxLayout(status);
  statusStack->setContentsMargins(0, 0, 0, 0);
  statusStack->setSpacing(2);
  statusStack->addWidget(serverStatus);
  wrapLines(connectionStatus, 2);
  statusStack->addWidget(connectionStatus);
  statusStack->addWidget(titled(appliers, makeLabel("", 14, QFont::DemiBold), texts::connectionDiagnostics));
  addressLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  wrapLines(addressLabel, 7);
  statusStack->addWidget(addressLabel);
  relayStatusLabel->hide();
  statusStack->addWidget(relayStatusLabel);
  wrapLines(mediaSummary, 2);
  statusStack->addWidget(mediaSummary);
  wrapLines(updateStatus, 2);
  statusStack->addWidget(updateStatus);
  statusStack->addWidget(updateProgress);
  stack->addWidget(makeCard(status));

  // 4. Diagnostics card, hidden by every refresh.
  auto* debug = new QWidget;
  auto* debugStack = new QVBoxLayout(debug);
  debugStack->setContentsMargins(0, 0, 0, 0);
  debugStack->addWidget(titled(appliers, makeLabel("", 13, QFont::DemiBold), texts::debugTitle));
  auto* help = titled(appliers, makeLabel("", 11, QFont::Normal), texts::debugHelp);
  help->setWordWrap(true);
  debugStack->addWidget(help);
  for (QLabel* line : {debugLocal, debugLAN}) {
    line->setFont(monospaced(10, QFont::Normal));
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    wrapLines(line, 2);
    line->setFixedWidth(472);
    debugStack->addWidget(line);
  }
  debugHosts->setAccessibleName(texts::debugHostsAccessibleName);
  debugStack->addWidget(debugHosts);
  auto* debugButtons = new QHBoxLayout;
  debugButtons->addWidget(titled(appliers, copyDebugLocal, texts::copyLocalUrl));
  debugButtons->addWidget(titled(appliers, copyDebugLAN, texts::copyLanUrl));
  debugStack->addLayout(debugButtons);
  connect(copyDebugLocal, &QPushButton::clicked, this, &AppDelegate::copyDebugLocalAction);
  connect(copyDebugLAN, &QPushButton::clicked, this, &AppDelegate::copyDebugLANAction);
  connect(debugHosts, &QComboBox::currentIndexChanged, this, &AppDelegate::debugHostChanged);
  debugContainer = makeCard(debug);
  debugContainer->hide();
  stack->addWidget(debugContainer);

  // 5. Actions.
  auto* actions = new QVBoxLayout;
  actions->setSpacing(6);
  startButton->setMinimumWidth(200);
  actions->addWidget(startButton, 0, Qt::AlignLeft);
  openButton->setEnabled(false);
  actions->addWidget(titled(appliers, openButton, texts::openControlPage), 0, Qt::AlignLeft);
  stack->addLayout(actions);
  connect(startButton, &QPushButton::clicked, this, &AppDelegate::toggleServer);
  connect(openButton, &QPushButton::clicked, this, &AppDelegate::openBrowser);

  // 6. Notice.
  wrapLines(noticeLabel, 2);
  noticeLabel->hide();
  stack->addWidget(noticeLabel);

  // 7. Update buttons.
  auto* updates = new QHBoxLayout;
  updates->setSpacing(10);
  updates->addWidget(titled(appliers, checkUpdateButton, texts::checkForUpdates));
  updates->addWidget(downloadUpdateButton);
  updates->addStretch(1);
  stack->addLayout(updates);
  connect(checkUpdateButton, &QPushButton::clicked, this, &AppDelegate::checkForUpdates);
  connect(downloadUpdateButton, &QPushButton::clicked, this, &AppDelegate::downloadOrOpenUpdate);

  // 8. Mode warning.
  QLabel* warning = makeLabel("", 11, QFont::Normal);
  wrapLines(warning, 3);
  modeWarning = warning;
  stack->addWidget(warning);
  stack->addStretch(1);
  return content;
}

}  // namespace quorvel
