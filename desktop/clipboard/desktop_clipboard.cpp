#include "desktop/clipboard/desktop_clipboard.hpp"

namespace larkspire::desktop {

DesktopClipboard::DesktopClipboard(std::shared_ptr<ClipboardStore> store) : store_(std::move(store)) {}

// Without a store nothing can be read and every write is refused; reading and writing
// the X selections arrives with the X11 store.
nlohmann::json DesktopClipboard::readClipboard() { throw Failure("Mac 剪贴板中没有可读取的文字或图片"); }

void DesktopClipboard::writeClipboard(const nlohmann::json&) { throw Failure("写入 Mac 剪贴板失败"); }

}  // namespace larkspire::desktop
