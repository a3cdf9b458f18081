// The application object: launch and termination, the windows and the tray menu, the
// settings and the access password, the start and stop of sharing, and the refresh of
// every control from that state. Everything here runs on the main thread; background
// work comes back through queued calls that find the delegate through a QPointer and do
// nothing once it is gone.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QJsonObject>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/app_updater.hpp"
#include "app/core_api.hpp"
#include "app/defaults.hpp"
#include "app/display_list.hpp"
#include "app/engine_control.hpp"
#include "app/installer_opener.hpp"
#include "app/password_generator.hpp"
#include "app/password_store.hpp"
#include "app/texts.hpp"

namespace quorvel {

class MainWindow;
class SettingsPanel;
class CoreStartGate;

// What the application runs on; the program's entry gives the real ones, tests their own.
struct AppServices {
  CoreApi* core = nullptr;
  PasswordStore* passwords = nullptr;
  EngineControl* engine = nullptr;
  RandomSource random = systemRandom();
  std::function<void()> beep;          // empty: the platform's beep
  QString defaultsPath;                // empty: the standard location
  std::function<void()> terminate;     // empty: QCoreApplication::exit(0)
  UpdaterServices updater;             // empty: the build's feeds, trust, check and cache
  InstallerOpener* opener = nullptr;   // none: the desktop's handler of the file
};

class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  // While set, replaces the normal status lines.
  struct StatusOverride {
    enum class Kind { busy, failure } kind = Kind::busy;
    TextPair busyText{"", ""};
    std::function<QString()> failureText;  // computed when shown

    static StatusOverride busy(TextPair text) { return {Kind::busy, text, {}}; }
    static StatusOverride failure(std::function<QString()> text) { return {Kind::failure, {"", ""}, std::move(text)}; }
  };

  explicit AppDelegate(AppServices services);
  ~AppDelegate() override;

  // Lifecycle.
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  bool applicationShouldHandleReopen();
  // Never lets a window close: the settings panel hides once its settings are committed,
  // the main window hides, or is minimised where no tray can bring it back.
  bool windowShouldClose(QWidget* which);

  // Settings.
  void loadSettings();
  bool commitSettings();
  void saveSettings(int port, int fps, int maxWidth);

  // Sharing.
  void toggleServer();
  void toggleSharing();
  void startSharing();
  void stopSharing();
  void setBusy(bool busy, std::optional<TextPair> texts = std::nullopt);
  void pollStatus();
  std::optional<QString> viewerLink() const;
  // One line of JSON for a status query: "state" ("starting", "sharing", "stopping",
  // "stopped" or "failed"), the two status lines, and while sharing the port or link.
  QByteArray statusReport() const;
  QString readDeviceCode();
  void refreshAddresses(int port);
  void refreshDebugAddresses();

  // Windows and menus.
  void buildWindows();
  void installStatusItem();
  void rebuildStatusMenu();
  void setNotice(TextPair notice);

  // Refresh of the controls from the state.
  void refreshState();
  void refreshControls();
  void refreshMediaSummary();
  void refreshUpdateSection();

  // Permissions.
  void refreshPermissions();
  void requestScreenPermission();
  void requestInputPermission();

  // Language.
  void toggleLanguage();
  void applyLanguage();

  // Actions.
  void toggleAdvanced();
  void closeSettings();
  void showWindow();
  void quit();
  void settingsChanged();
  void formatChanged();
  void internetModeChanged();
  void autoStartChanged();
  void copyPasswordAction();
  void regeneratePassword();
  void togglePasswordVisibility();
  void passwordTextChanged(QLineEdit* field);
  void copyShareLink();
  void copyDeviceIDAction();
  void copyDebugLocalAction();
  void copyDebugLANAction();
  void debugHostChanged();
  void openBrowser();
  void checkForUpdates();
  void updatePreferencesChanged();
  void downloadOrOpenUpdate();

  // State; the controls are created with the delegate and laid out by buildWindows.
  QPointer<MainWindow> window;
  QPointer<SettingsPanel> settingsWindow;
  QPointer<QSystemTrayIcon> statusItem;
  std::vector<DisplayEntry> displays;
  bool running = false;
  bool busy = false;
  QPointer<QTimer> timer;
  std::shared_ptr<updater::MacOnlineUpdater> updater;  // from launch on
  QLabel* updateStatus;
  QPushButton* checkUpdateButton;
  QPushButton* downloadUpdateButton;
  QCheckBox* autoUpdateCheck;
  QCheckBox* autoUpdateDownload;
  QProgressBar* updateProgress;
  bool passwordLoaded = true;
  std::unique_ptr<Defaults> defaults;
  bool devNoAuth = false;
  bool devNoAuthLan = false;
  QPointer<QWidget> portSettingsRow;
  QLineEdit* portField;
  QLineEdit* passwordField;
  QLineEdit* plainPasswordField;
  QCheckBox* showPasswordCheck;
  QCheckBox* rememberPasswordCheck;
  QPushButton* regeneratePasswordButton;
  QPushButton* copyPasswordButton;
  QPushButton* copyLinkButton;
  QLabel* noticeLabel;
  std::optional<TextPair> notice;
  QPointer<QAction> trayCopyLink;
  QPointer<QAction> trayShare;
  QCheckBox* lanCheck;
  QCheckBox* tunnelCheck;
  QComboBox* internetPopup;
  std::optional<QString> frpPublicURL;
  QCheckBox* autoCheck;
  QComboBox* fpsPopup;
  QComboBox* formatPopup;
  QComboBox* widthPopup;
  QComboBox* displayPopup;
  QSlider* qualitySlider;  // hundredths: 30...90
  QWidget* advanced;
  QPushButton* advancedButton;
  QLabel* mediaSummary;
  QLabel* serverStatus;
  QLabel* connectionStatus;
  QLabel* relayStatusLabel;
  QLabel* addressLabel;
  QLabel* deviceIDValue;
  QPushButton* copyDeviceID;
  QString cachedDeviceID;
  QLabel* screenPermission;
  QLabel* inputPermission;
  QPushButton* startButton;
  QPushButton* openButton;
  QPushButton* languageButton;
  std::vector<QWidget*> configControls;
  int lastPort = 0;
  int tlsPort = 0;
  QString debugStreamPath;
  QLabel* debugLocal;
  QLabel* debugLAN;
  QComboBox* debugHosts;
  QPointer<QWidget> debugContainer;
  QPointer<QLabel> modeWarning;
  QPushButton* copyDebugLocal;
  QPushButton* copyDebugLAN;
  std::vector<std::function<void()>> appliers;
  std::optional<StatusOverride> statusOverride;

  // The quality slider's value as the settings hold it.
  double quality() const;
  void setQuality(double value);
  // Internet mode as the window shows it: the check box on and a relay transport built in.
  bool internetMode() const;
  // The visible password field, which holds the password.
  QLineEdit* visiblePasswordField() const;
  // The hidden password field takes the visible one's text.
  void equalizePasswordFields();
  void showFailure(std::function<QString()> text);
  void beep();

 private:
  void coreStartFinished(std::optional<QString> error, int port);
  void coreStopFinished();
  void refuseStart(TextPair text);
  void refreshRunningStatus(const QString& statusText);
  void showRelayLine(const QJsonObject& status);
  void showConnectionLine(const QJsonObject& status);
  void setRelayLine(const QString& text, const QColor& color);
  void showDeviceCode(const QString& code);
  QWidget* buildMainContent();
  void buildSettingsContent(QWidget* document);
  QMenuBar* buildMainMenu();
  QMenu* buildTrayMenu();
  void replaceTrayMenu();

  AppServices services_;
  DesktopInstallerOpener desktopOpener_;
  // The start on the background queue, until its completion is handled.
  std::shared_ptr<CoreStartGate> startGate_;
  std::vector<QPointer<QWidget>> created_;  // deleted with the delegate when no window took them
  QPointer<QMenu> trayMenu_;
  bool trayMenuStale_ = false;
  bool controlServiceKnown_ = false;  // decided at launch (control_service.hpp)
  QPushButton* grantScreenButton_ = nullptr;
  QPushButton* grantInputButton_ = nullptr;
  template <class W, class... A>
  W* make(A&&... args);
};

}  // namespace quorvel
