// Every text the application shows, as (Chinese, English) pairs kept with the texts
// themselves. A text is chosen when it is shown, in the interface language of that moment.
#pragma once

#include <QString>

namespace quorvel {

struct TextPair {
  const char* zh;
  const char* en;
};

// The English text when the interface language is "en", the Chinese one otherwise.
QString say(const TextPair& text);
bool englishNow();
// "zh" when the user's first preferred language is Chinese, else "en" (also for none):
// the language of a first launch.
QString preferredLanguage();

namespace texts {

// Window and menus.
inline constexpr TextPair windowTitlePrefix{"Quorvel ", "Quorvel "};
inline constexpr TextPair devBuild{"开发版", "dev build"};
inline constexpr TextPair settingsTitle{"Quorvel · 设置", "Quorvel · Settings"};
inline constexpr TextPair settingsButton{"设置", "Settings"};
inline constexpr TextPair done{"完成", "Done"};
inline constexpr TextPair checkForUpdatesMenu{"检查更新…", "Check for updates…"};
inline constexpr TextPair settingsMenu{"设置…", "Settings…"};
inline constexpr TextPair quitQuorvel{"退出 Quorvel", "Quit Quorvel"};
inline constexpr TextPair edit{"编辑", "Edit"};
inline constexpr TextPair cut{"剪切", "Cut"};
inline constexpr TextPair copy{"复制", "Copy"};
inline constexpr TextPair paste{"粘贴", "Paste"};
inline constexpr TextPair selectAll{"全选", "Select All"};
inline constexpr TextPair showQuorvel{"显示 Quorvel", "Show Quorvel"};
inline constexpr TextPair startSharing{"开始共享", "Start sharing"};
inline constexpr TextPair stopSharing{"停止共享", "Stop sharing"};
inline constexpr TextPair copyLink{"复制访问链接", "Copy link"};
inline constexpr TextPair quit{"退出", "Quit"};
inline constexpr TextPair openControlPage{"打开控制页面", "Open control page"};
// The language button: "中" while English, "EN" while Chinese.
inline constexpr TextPair languageButton{"EN", "中"};
inline constexpr TextPair languageButtonTip{"切换到英文", "Switch to Chinese"};

// A second launch, on the terminal it was started from.
inline constexpr TextPair alreadyRunning{"Quorvel 已在运行，已显示其窗口。",
                                         "Quorvel is already running; its window has been brought up."};
// %1: the directory of the single-instance socket.
inline constexpr TextPair unsafeInstanceDirectory{
    "Quorvel 无法使用目录 %1：它属于其他用户或其他用户可以访问。它必须归本用户所有且权限为 0700。",
    "Quorvel cannot use the directory %1: it belongs to another user or other users can open it. It must be this "
    "user's own with mode 0700."};

// Access section.
inline constexpr TextPair deviceCode{"设备号", "Device code"};
inline constexpr TextPair copyCode{"复制设备号", "Copy code"};
inline constexpr TextPair deviceCodePlaceholder{"开始共享后获取", "Available after sharing starts"};
inline constexpr TextPair accessPassword{"访问密码", "Access password"};
inline constexpr TextPair showPassword{"显示密码", "Show password"};
inline constexpr TextPair copyPassword{"复制密码", "Copy password"};
inline constexpr TextPair copyLinkTip{"连接就绪后可复制访问链接。", "Available after the connection is verified."};
inline constexpr TextPair passwordPlaceholder{"至少 6 位", "At least 6 characters"};
inline constexpr TextPair localDevPlaceholder{"本机开发模式：无需密码", "Local dev mode: no password"};
inline constexpr TextPair lanDevPlaceholder{"局域网开发模式：无需密码", "LAN dev mode: no password"};
inline constexpr TextPair accessSection{"访问选项", "Access"};
inline constexpr TextPair rememberPassword{"记住访问密码", "Remember password"};
inline constexpr TextPair generatePassword{"重新生成密码", "Generate new password"};
inline constexpr TextPair accessNote{"记住密码时使用当前用户的密钥环。停止共享后可修改密码与画面设置。",
                                     "Remembered passwords use this user's keyring. Stop sharing to edit access and "
                                     "video settings."};
inline constexpr TextPair noticePasswordGenerated{"访问密码已重新生成", "New password generated"};
inline constexpr TextPair noticePasswordCopied{"访问密码已复制", "Access password copied"};
inline constexpr TextPair noticeLinkCopied{"访问链接已复制", "Access link copied"};
inline constexpr TextPair noticeDeviceCodeCopied{"设备号已复制", "Device code copied"};

// Connection and video settings.
inline constexpr TextPair connectionSection{"连接设置", "Connection"};
inline constexpr TextPair webPort{"Web 端口", "Web port"};
inline constexpr TextPair allowInternet{"允许通过互联网访问", "Allow internet access"};
inline constexpr TextPair internetNeedsControlService{
    "互联网访问需要控制服务地址（QUORVEL_FRP_CONTROL_URL）。",
    "Internet access needs the address of a control service (QUORVEL_FRP_CONTROL_URL)."};
inline constexpr TextPair allowLan{"允许同一内网或 VPN 中的设备连接", "Allow devices on the same LAN or VPN"};
inline constexpr TextPair autoStart{"打开 App 后自动开始共享", "Start sharing automatically when the app opens"};
inline constexpr TextPair videoSection{"画面设置", "Video"};
inline constexpr TextPair display{"显示器", "Display"};
inline constexpr TextPair encoding{"画面编码", "Encoding"};
inline constexpr TextPair frameRate{"画面速度", "Frame rate"};
inline constexpr TextPair frameWidth{"画面宽度", "Frame width"};
inline constexpr TextPair jpegQuality{"JPEG 质量", "JPEG quality"};
inline constexpr TextPair videoNote{"HEVC 推荐 30 FPS；提高帧率会增加带宽。共享运行中，停止后可修改。",
                                    "30 FPS is recommended for HEVC; higher rates use more bandwidth. Stop sharing "
                                    "to edit."};
inline constexpr TextPair noDisplayFound{"未找到显示器", "No display found"};
inline constexpr TextPair summaryJpeg{"JPEG", "JPEG"};
inline constexpr TextPair summaryHevc{"HEVC 优先", "Prefer HEVC"};
inline constexpr TextPair internetWarning{"互联网访问使用内嵌 FRP 通道；停止共享后入口失效。",
                                          "Internet access uses the embedded FRP transport; the entry expires when "
                                          "sharing stops."};
inline constexpr TextPair lanWarning{"仅供可信内网 / VPN 使用 · 请勿映射到公网 · HTTPS 使用自签名证书，首次打开需选择继续访问",
                                     "For trusted LAN / VPN use only · never expose it to the internet · HTTPS uses a "
                                     "self-signed certificate; accept the browser warning once"};

// Status lines.
inline constexpr TextPair sharingStopped{"共享未启动", "Sharing is stopped"};
inline constexpr TextPair waitingToStart{"等待启动", "Waiting to start"};
inline constexpr TextPair starting{"正在启动…", "Starting…"};
inline constexpr TextPair stopping{"正在停止…", "Stopping…"};
inline constexpr TextPair sharingRunning{"共享正在运行", "Sharing is running"};
inline constexpr TextPair sharingStoppedUnexpectedly{"共享意外停止", "Sharing stopped unexpectedly"};
inline constexpr TextPair sharingError{"共享发生错误", "Sharing error"};
inline constexpr TextPair startupFailed{"启动失败", "Startup failed"};
inline constexpr TextPair localDevStatus{"本机开发模式：无需访问密码", "Local dev mode: no access password"};
inline constexpr TextPair lanDevStatus{"局域网开发模式：无需访问密码", "LAN dev mode: no access password"};
inline constexpr TextPair connectingInternet{"正在连接互联网", "Connecting to the internet"};
inline constexpr TextPair verifyingConnection{"正在验证连接，请稍候。", "Verifying the connection. Please wait."};
inline constexpr TextPair waitingForViewer{"等待对方连接", "Waiting for a viewer"};
inline constexpr TextPair viewerConnected{"对方已连接", "Viewer connected"};
inline constexpr TextPair waitingForBrowser{"等待浏览器或 fMP4 播放器连接", "Waiting for a browser or fMP4 player"};
inline constexpr TextPair browserConnected{"浏览器已连接，播放调试流前请先断开网页",
                                           "Browser connected; disconnect it before testing the player"};
inline constexpr TextPair playerConnected{"fMP4 播放器正在连接 / 播放 · 只读",
                                          "fMP4 player connecting / playing · read only"};
inline constexpr TextPair connectionDiagnostics{"连接诊断", "Connection diagnostics"};

// Relay and address lines: the variable part follows the piece.
inline constexpr TextPair internetEntryVerified{"互联网：入口已验证", "Internet: entry verified"};
inline constexpr TextPair internetConnectingOpen{"互联网：正在连接（", "Internet: connecting ("};
inline constexpr TextPair internetConnectingClose{"）", ")"};
inline constexpr TextPair internetPrefix{"互联网：", "Internet: "};
inline constexpr TextPair internetWaiting{"互联网：等待入口验证", "Internet: waiting for entry verification"};
inline constexpr TextPair relayPrefix{"中继：", "Relay: "};
inline constexpr TextPair relayAuthenticated{"中继：已认证 · 设备码 ", "Relay: authenticated · code "};
inline constexpr TextPair relayGuest{" · 访客", " · guest "};
inline constexpr TextPair relayGuestConnected{"已连接", "connected"};
inline constexpr TextPair relayGuestNotConnected{"未连接", "not connected"};
inline constexpr TextPair relayWaitingAuth{"中继：已连接，等待认证", "Relay: connected, waiting for auth"};
inline constexpr TextPair relayRetrying{"中继：未连接，正在重试", "Relay: not connected, retrying"};
inline constexpr TextPair thisComputerHttp{"本机：http://127.0.0.1:", "This computer: http://127.0.0.1:"};
inline constexpr TextPair lanHttp{"局域网：http://", "LAN: http://"};
inline constexpr TextPair lanNoAddress{"局域网：暂未检测到内网 IPv4 地址", "LAN: no private IPv4 address detected yet"};
inline constexpr TextPair thisComputerHttps{"本机 HTTPS（自签名证书）：https://127.0.0.1:",
                                       "This computer HTTPS (self-signed): https://127.0.0.1:"};
inline constexpr TextPair lanHttps{"局域网 HTTPS：https://", "LAN HTTPS: https://"};

// Diagnostics card (never shown).
inline constexpr TextPair debugTitle{"fMP4 直播调试 · 不需要浏览器", "fMP4 live debug · no browser required"};
inline constexpr TextPair debugHelp{"复制地址交给 ffplay / mpv；播放器与浏览器暂时互斥。\n地址含只读凭据，请勿转发；停止共享后失效。",
                                    "Copy to ffplay / mpv; one player OR browser at a time.\nPrivate read-only URL; "
                                    "invalidated when sharing stops."};
inline constexpr TextPair copyLocalUrl{"复制本机流", "Copy local URL"};
inline constexpr TextPair copyLanUrl{"复制内网流", "Copy LAN URL"};
inline constexpr TextPair lanStreamDisabled{"内网流：未启用或无可用 IP", "LAN stream: disabled or no address"};
// The accessibility label of the debug host pop-up exists in English only.
inline constexpr const char* debugHostsAccessibleName = "fMP4 LAN address";

// Permissions and updates.
inline constexpr TextPair screenChecking{"屏幕捕获：检查中", "Screen capture: checking"};
inline constexpr TextPair screenGranted{"屏幕捕获：可用", "Screen capture: available"};
inline constexpr TextPair screenNotGranted{"屏幕捕获：不可用", "Screen capture: not available"};
inline constexpr TextPair inputChecking{"输入控制（XTEST）：检查中", "Input control (XTEST): checking"};
inline constexpr TextPair inputGranted{"输入控制（XTEST）：可用", "Input control (XTEST): available"};
inline constexpr TextPair inputNotGranted{"输入控制（XTEST）：不可用", "Input control (XTEST): not available"};
inline constexpr TextPair grantScreen{"重新检查屏幕捕获", "Check screen capture"};
inline constexpr TextPair grantInput{"重新检查输入控制", "Check input control"};
inline constexpr TextPair checkForUpdates{"检查更新", "Check for updates"};
inline constexpr TextPair downloadUpdate{"下载更新", "Download update"};
inline constexpr TextPair openInstaller{"打开安装包", "Open installer"};
inline constexpr TextPair autoCheckUpdates{"启动后及每六小时检查更新", "Check for updates at launch and every six hours"};
inline constexpr TextPair autoDownloadUpdates{"发现新版本时自动下载", "Automatically download new versions"};
inline constexpr TextPair updatesNote{"下载在后台进行。安装新版前请先停止共享并退出旧版。",
                                      "Downloads run in the background. Stop sharing and quit before installing the "
                                      "new version."};

// Failures.
inline constexpr TextPair keychainReadFailed{"无法读取密钥环中的密码，请解锁密钥环并重新打开 App",
                                             "Could not read the keyring password. Unlock the keyring and reopen the "
                                             "app."};
inline constexpr TextPair unreadPassword{"无法读取原密码；请解锁密钥环并重新打开 App，避免覆盖已有密码",
                                         "Could not read the existing password. Unlock the keyring and reopen the app "
                                         "to avoid overwriting it."};
inline constexpr TextPair keychainUpdateFailed{"无法更新密钥环中的密码，请解锁密钥环后重试",
                                               "Could not update the keyring password. Unlock the keyring and try "
                                               "again."};
inline constexpr TextPair noSecretService{"没有 Secret Service（如 gnome-keyring 密钥环）应答，无法记住密码。",
                                          "No Secret Service (a keyring such as gnome-keyring) answers, so the "
                                          "password cannot be remembered."};
inline constexpr TextPair frpNeedsPassword{"FRP 需要访问密码，请关闭免密开发模式",
                                           "FRP requires a password; disable passwordless development mode"};
inline constexpr TextPair badPort{"端口需要是 1024–65535 之间的整数，不含逗号",
                                  "The port must be an integer between 1024 and 65535, without commas"};
inline constexpr TextPair badPassword{"访问密码至少 6 位，最多 256 字节，不能含空字符",
                                      "The password needs at least 6 characters, at most 256 bytes, and no null "
                                      "characters"};
inline constexpr TextPair noDisplayAvailable{"没有可用显示器", "No display available"};
inline constexpr TextPair noFrpTransport{"当前构建未启用 FRP，无法开启互联网访问",
                                         "This build has no FRP transport; internet access is unavailable"};
inline constexpr TextPair configurationFailed{"无法生成配置", "Could not build the configuration"};

// The same in both languages.
inline constexpr const char* appName = "Quorvel";
inline constexpr const char* transportFrp = "FRP";
inline constexpr const char* statusItemDescription = "Larkspire";
inline constexpr const char* emptyValue = "—";

}  // namespace texts
}  // namespace quorvel
