// The settings panel: a scroll view over the five sections, and "Done" below it.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "app/app_delegate.hpp"
#include "app/option_tables.hpp"
#include "app/titled.hpp"
#include "app/widgets.hpp"
#include "app/windows.hpp"

namespace quorvel {

namespace {

constexpr int kControlWidth = 270;

QLabel* sectionTitle(std::vector<std::function<void()>>& appliers, TextPair text) {
  return titled(appliers, makeLabel("", 14, QFont::DemiBold), text);
}

QLabel* note(std::vector<std::function<void()>>& appliers, TextPair text) {
  QLabel* l = titled(appliers, makeLabel("", 11, QFont::Normal), text);
  l->setWordWrap(true);
  return l;
}

// A grid of label and control rows, labels at the trailing edge of their column.
QGridLayout* grid() {
  auto* g = new QGridLayout;
  g->setHorizontalSpacing(18);
  g->setVerticalSpacing(8);
  g->setContentsMargins(0, 0, 0, 0);
  return g;
}

void addRow(std::vector<std::function<void()>>& appliers, QGridLayout* g, TextPair label, QWidget* control) {
  const int row = g->rowCount();
  g->addWidget(titled(appliers, makeLabel("", 13, QFont::Normal), label), row, 0, Qt::AlignRight | Qt::AlignVCenter);
  control->setFixedWidth(kControlWidth);
  g->addWidget(control, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
}

template <class T>
void fillPopup(std::vector<std::function<void()>>& appliers, QComboBox* popup, std::span<const Option<T>> table) {
  for (const auto& option : table) popup->addItem(say(option.label));
  appliers.push_back([popup, table] {
    for (std::size_t i = 0; i < table.size() && int(i) < popup->count(); ++i)
      popup->setItemText(int(i), say(table[i].label));
  });
}

}  // namespace

void AppDelegate::buildSettingsContent(QWidget* panel) {
  auto* outer = new QVBoxLayout(panel);
  outer->setContentsMargins(0, 0, 0, 14);
  outer->setSpacing(12);

  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  advanced->setAutoFillBackground(false);
  auto* stack = new QVBoxLayout(advanced);
  stack->setSpacing(14);
  stack->setContentsMargins(24, 20, 24, 20);
  stack->setAlignment(Qt::AlignTop);
  scroll->setWidget(advanced);
  outer->addWidget(scroll, 1);

  // 1. Access.
  stack->addWidget(sectionTitle(appliers, texts::accessSection));
  stack->addWidget(titled(appliers, rememberPasswordCheck, texts::rememberPassword));
  stack->addWidget(titled(appliers, regeneratePasswordButton, texts::generatePassword), 0, Qt::AlignLeft);
  stack->addWidget(note(appliers, texts::accessNote));
  connect(rememberPasswordCheck, &QCheckBox::clicked, this, &AppDelegate::settingsChanged);
  connect(regeneratePasswordButton, &QPushButton::clicked, this, &AppDelegate::regeneratePassword);

  // 2. Connection.
  stack->addWidget(sectionTitle(appliers, texts::connectionSection));
  auto* portRow = new QWidget;
  auto* portGrid = grid();
  portRow->setLayout(portGrid);
  portField->setAlignment(Qt::AlignRight);
  portField->setPlaceholderText("8787");
  addRow(appliers, portGrid, texts::webPort, portField);
  portSettingsRow = portRow;
  stack->addWidget(portRow, 0, Qt::AlignLeft);
  stack->addWidget(titled(appliers, tunnelCheck, texts::allowInternet));
  if (!controlServiceKnown_) stack->addWidget(note(appliers, texts::internetNeedsControlService));
  stack->addWidget(titled(appliers, lanCheck, texts::allowLan));
  stack->addWidget(titled(appliers, autoCheck, texts::autoStart));
  internetPopup->addItem(texts::transportFrp);
  internetPopup->hide();
  stack->addWidget(internetPopup);
  connect(tunnelCheck, &QCheckBox::clicked, this, &AppDelegate::internetModeChanged);
  connect(lanCheck, &QCheckBox::clicked, this, &AppDelegate::settingsChanged);
  connect(autoCheck, &QCheckBox::clicked, this, &AppDelegate::autoStartChanged);
  connect(internetPopup, &QComboBox::activated, this, &AppDelegate::internetModeChanged);

  // 3. Video.
  stack->addWidget(sectionTitle(appliers, texts::videoSection));
  auto* video = grid();
  for (const auto& d : displays) displayPopup->addItem(d.name);
  fillPopup(appliers, fpsPopup, frameRateOptions());
  fillPopup(appliers, formatPopup, encodingOptions());
  fillPopup(appliers, widthPopup, frameWidthOptions());
  addRow(appliers, video, texts::display, displayPopup);
  addRow(appliers, video, texts::encoding, formatPopup);
  addRow(appliers, video, texts::frameRate, fpsPopup);
  addRow(appliers, video, texts::frameWidth, widthPopup);
  addRow(appliers, video, texts::jpegQuality, qualitySlider);
  auto* videoRows = new QWidget;
  videoRows->setLayout(video);
  stack->addWidget(videoRows, 0, Qt::AlignLeft);
  stack->addWidget(note(appliers, texts::videoNote));
  for (QComboBox* popup : {displayPopup, fpsPopup, widthPopup})
    connect(popup, &QComboBox::activated, this, &AppDelegate::settingsChanged);
  connect(formatPopup, &QComboBox::activated, this, &AppDelegate::formatChanged);
  // Only tick values: a moved slider settles on the nearest tenth; the setting is saved
  // once the move ends.
  connect(qualitySlider, &QSlider::actionTriggered, this, [this](int action) {
    const int snapped = int(std::lround(qualitySlider->sliderPosition() / 10.0)) * 10;
    qualitySlider->setSliderPosition(snapped);
    if (action != QAbstractSlider::SliderMove) QTimer::singleShot(0, this, &AppDelegate::settingsChanged);
  });
  connect(qualitySlider, &QSlider::sliderReleased, this, &AppDelegate::settingsChanged);

  // 4. Updates.
  stack->addWidget(titled(appliers, autoUpdateCheck, texts::autoCheckUpdates));
  stack->addWidget(titled(appliers, autoUpdateDownload, texts::autoDownloadUpdates));
  stack->addWidget(note(appliers, texts::updatesNote));
  autoUpdateCheck->setChecked(defaults->boolean("autoCheckUpdates"));
  autoUpdateDownload->setChecked(defaults->boolean("autoDownloadUpdates"));
  connect(autoUpdateCheck, &QCheckBox::clicked, this, &AppDelegate::updatePreferencesChanged);
  connect(autoUpdateDownload, &QCheckBox::clicked, this, &AppDelegate::updatePreferencesChanged);

  // 5. Permissions.
  auto* permissions = new QWidget;
  auto* permissionGrid = new QGridLayout(permissions);
  permissionGrid->setContentsMargins(0, 0, 0, 0);
  permissionGrid->setHorizontalSpacing(12);
  grantScreenButton_ = titled(appliers, new QPushButton, texts::grantScreen);
  grantInputButton_ = titled(appliers, new QPushButton, texts::grantInput);
  permissionGrid->addWidget(screenPermission, 0, 0);
  permissionGrid->addWidget(grantScreenButton_, 0, 1, Qt::AlignRight);
  permissionGrid->addWidget(inputPermission, 1, 0);
  permissionGrid->addWidget(grantInputButton_, 1, 1, Qt::AlignRight);
  permissionGrid->setColumnStretch(0, 1);
  connect(grantScreenButton_, &QPushButton::clicked, this, &AppDelegate::requestScreenPermission);
  connect(grantInputButton_, &QPushButton::clicked, this, &AppDelegate::requestInputPermission);
  stack->addWidget(makeCard(permissions));

  // "Done", the panel's default button: Return presses it.
  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(0, 0, 20, 0);
  bottom->addStretch(1);
  auto* done = titled(appliers, new QPushButton, texts::done);
  done->setDefault(true);
  // Return presses "Done" whichever button has the focus.
  for (QPushButton* b : {regeneratePasswordButton, grantScreenButton_, grantInputButton_}) b->setAutoDefault(false);
  done->setAutoDefault(true);
  bottom->addWidget(done);
  outer->addLayout(bottom);
  connect(done, &QPushButton::clicked, this, &AppDelegate::closeSettings);
}

}  // namespace quorvel
