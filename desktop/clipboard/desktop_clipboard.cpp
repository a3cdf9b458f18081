#include "desktop/clipboard/desktop_clipboard.hpp"

#include <optional>

#include "desktop/clipboard/png_check.hpp"
#include "desktop/clipboard/tiff_to_png.hpp"
#include "kit/base64.hpp"
#include "kit/utf8.hpp"

namespace larkspire::desktop {

namespace {

constexpr char kNothing[] = "Mac 剪贴板中没有可读取的文字或图片";
constexpr char kImageTooLarge[] = "剪贴板图片尺寸超过限制";
constexpr char kBadData[] = "剪贴板数据无效";

struct Picked {
  const char* mime;
  std::vector<std::uint8_t> content;
};

}  // namespace

DesktopClipboard::DesktopClipboard(std::shared_ptr<ClipboardStore> store) : store_(std::move(store)) {}

nlohmann::json DesktopClipboard::readClipboard() {
  if (!store_) throw Failure(kNothing);
  const auto deadline = std::chrono::steady_clock::now() + kReadBudget;
  const std::int64_t before = store_->changeCount();
  const auto offered = store_->offered(deadline);

  std::optional<Picked> picked;
  // First match: text, then PNG, then TIFF made into PNG. A type that is offered but
  // cannot be had after all leaves the choice to the next.
  if (offered.count(ClipboardType::text))
    if (auto text = store_->read(ClipboardType::text, kTextLimit, deadline)) picked = Picked{"text/plain", std::move(*text)};
  if (!picked && offered.count(ClipboardType::png))
    if (auto png = store_->read(ClipboardType::png, kPngLimit, deadline)) picked = Picked{"image/png", std::move(*png)};
  if (!picked && offered.count(ClipboardType::tiff)) {
    if (auto tiff = store_->read(ClipboardType::tiff, kTiffLimit, deadline)) {
      if (tiff->size() > kTiffLimit) throw Failure(kImageTooLarge);
      TiffConversion converted = tiffToPng(*tiff);
      if (converted.outcome == TiffConversion::Outcome::unreadable) throw Failure(kImageTooLarge);
      if (converted.outcome == TiffConversion::Outcome::encodeFailed) throw Failure("无法转换剪贴板图片");
      picked = Picked{"image/png", std::move(converted.png)};
    }
  }
  if (!picked) throw Failure(kNothing);

  validateClipboardData(picked->content, picked->mime);
  if (store_->changeCount() != before) throw Failure("剪贴板已改变，请重试");
  return {{"mime", picked->mime}, {"data", kit::base64::encode(picked->content)}};
}

void DesktopClipboard::validateClipboardData(std::span<const std::uint8_t> content, const std::string& mime) {
  const bool text = mime == "text/plain";
  if (!text && mime != "image/png") throw Failure("剪贴板只支持 text/plain 或 image/png");
  if (content.size() > (text ? kTextLimit : kPngLimit)) throw Failure("剪贴板内容超出大小限制");
  if (text) {
    std::string_view s(reinterpret_cast<const char*>(content.data()), content.size());
    if (!kit::utf8::valid(s) || s.find('\0') != std::string_view::npos)
      throw Failure("剪贴板文字不是有效 UTF-8，或含空字符");
    return;
  }
  if (!isOneStillPng(content)) throw Failure("剪贴板图片不是有效 PNG，或尺寸超过限制");
}

void DesktopClipboard::writeClipboard(const nlohmann::json& request) {
  auto mime = request.find("mime");
  auto data = request.find("data");
  if (mime == request.end() || !mime->is_string() || data == request.end() || !data->is_string())
    throw Failure(kBadData);
  const std::string& text = data->get_ref<const std::string&>();
  if (text.size() > kBase64Limit) throw Failure(kBadData);
  auto bytes = kit::base64::decode(text);
  if (!bytes) throw Failure(kBadData);
  const std::string& type = mime->get_ref<const std::string&>();
  validateClipboardData(*bytes, type);
  // Validation has made sure the text is well-formed UTF-8: it is offered as it is.
  if (!store_ || !store_->write(type == "text/plain" ? ClipboardType::text : ClipboardType::png, std::move(*bytes)))
    throw Failure("写入 Mac 剪贴板失败");
}

}  // namespace larkspire::desktop
