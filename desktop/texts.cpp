#include "desktop/texts.hpp"

namespace larkspire::desktop {

namespace {
using enum Text;
constexpr TextEntry kTexts[] = {
    {invalidRequest, "Invalid desktop request", "桌面请求无效"},
    {unsupportedRequest, "Unsupported desktop request", "不支持的桌面请求"},
    {sharingStopped, "Sharing has stopped", "共享已停止"},
    {unsupportedFormat, "Unsupported frame format", "不支持此画面格式"},
    {clipboardNeedsControl, "Enable control before using the clipboard", "请先开启控制，再使用剪贴板"},
    {controlNotEnabled, "Control is not enabled on the host", "服务端未启用控制"},
    {controlStopped, "Screen or permission unavailable; control stopped. Check the host app.",
     "画面或权限不可用，已停止控制；请在服务端检查"},
    {inputUnavailable, "Input control (XTEST) is not available on the host's X display",
     "服务端的 X 显示不支持输入控制（XTEST）"},
    {waitForFrame, "Wait for an available frame before enabling control", "请等待可用画面后再开启控制"},
    {internalResponseFailed, "Internal response failed", "内部响应失败"},
    {encoderNotRunning, "not running HEVC (JPEG mode or not started)", "未运行 HEVC（JPEG 模式或尚未启动）"},
    {displayNotCapturable, "The host cannot open or capture its X display. Check it on the host, then reconnect",
     "服务端无法打开或捕获 X 显示，请在服务端检查后重新连接"},
    {displayDisconnected, "The selected display was disconnected. Stop sharing and choose another",
     "所选显示器已断开，请停止共享后重新选择"},
    {displayInvalidSize, "The display has an invalid size", "显示器尺寸无效"},
    {captureStoppedPrefix, "Screen capture stopped: ", "屏幕采集已停止："},
    {screenPaused, "The screen is paused or unavailable. Wake and unlock the host computer",
     "屏幕暂停或不可用，请在被控电脑上唤醒并解锁"},
    {screenPausedOrNoPermission, "The screen is paused or permission is unavailable", "屏幕暂停或权限不可用"},
    {imageConversionFailed, "Could not convert the screen image", "无法转换屏幕画面"},
    {jpegEncoderUnavailable, "Could not create the JPEG encoder", "无法创建 JPEG 编码器"},
    {jpegEncodingFailed, "JPEG encoding failed", "JPEG 编码失败"},
    // The description of a content query that has no frame source to ask.
    {captureUnavailable, "Screen capture is not available in this build", "此版本尚未提供屏幕采集"},
    {displayGone, "The display is no longer connected", "显示器已不再连接"},
    {windowSystemLost, "The connection to the X server was lost", "与 X 服务器的连接已断开"},
    {windowSystemUnreachable, "Cannot connect to the X server", "无法连接 X 服务器"},
    {screenUnreadable, "The screen image could not be read", "无法读取屏幕画面"},
    {pixelFormatUnsupported, "The screen's pixel format is not supported", "不支持此屏幕的像素格式"},
    {invalidPointer, "Invalid pointer coordinates", "鼠标坐标无效"},
    {pointerFailed, "Pointer move failed", "鼠标移动失败"},
    {invalidButton, "Invalid mouse button", "鼠标按键无效"},
    {buttonFailed, "Mouse button failed", "鼠标按键失败"},
    {invalidScroll, "Invalid scroll delta", "滚动值无效"},
    {scrollFailed, "Scroll failed", "滚动失败"},
    {invalidKey, "Invalid key code", "键盘按键无效"},
    {keyFailed, "Key input failed", "键盘输入失败"},
    {invalidText, "Invalid text content", "文字内容无效"},
    {textFailed, "Text input failed", "文字输入失败"},
    {unsupportedInput, "Unsupported input", "不支持的输入"},
};
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == static_cast<std::size_t>(Text::count_));

constexpr bool inOrder() {
  for (std::size_t i = 0; i < sizeof(kTexts) / sizeof(kTexts[0]); ++i)
    if (static_cast<std::size_t>(kTexts[i].id) != i) return false;
  return true;
}
static_assert(inOrder(), "the table follows the order of Text");
}  // namespace

const TextEntry* textTable(std::size_t& count) {
  count = sizeof(kTexts) / sizeof(kTexts[0]);
  return kTexts;
}

const char* text(Text id, app_settings::Language language) {
  const TextEntry& e = kTexts[static_cast<std::size_t>(id)];
  return language == app_settings::Language::en ? e.en : e.zh;
}

std::string say(Text id) { return text(id, app_settings::language()); }

}  // namespace larkspire::desktop
