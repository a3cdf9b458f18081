#include "clipboard.hpp"

#include "kit/base64.hpp"
#include "kit/utf8.hpp"

namespace lk::clipboard {

namespace {

constexpr char kUnsupported[] = "剪贴板只支持 text/plain 或 image/png";
constexpr char kTooLarge[] = "剪贴板内容超出大小限制";
constexpr char kBadData[] = "剪贴板数据无效";

std::uint32_t be32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(b[at + i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

}  // namespace

Limit limit(std::string_view type) {
  if (type == "text/plain") return {true, kTextLimit};
  if (type == "image/png") return {true, kPngLimit};
  return {};
}

std::optional<std::string> validate(std::string_view type, std::string_view bytes) {
  Limit l = limit(type);
  if (!l.supported) return kUnsupported;
  if (bytes.size() > l.bytes) return kTooLarge;
  if (type == "text/plain") {
    if (!kit::utf8::valid(bytes)) return "剪贴板文字不是有效 UTF-8";
    if (bytes.find('\0') != std::string_view::npos) return "剪贴板文字不能含空字符";
    return std::nullopt;
  }
  static constexpr std::string_view kHead("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  if (bytes.size() <= 32 || bytes.substr(0, kHead.size()) != kHead) return "剪贴板图片不是有效 PNG";
  std::uint64_t w = be32(bytes, 16), h = be32(bytes, 20);
  if (w < 1 || w > kSideLimit || h < 1 || h > kSideLimit || w * h > kAreaLimit) return "剪贴板图片尺寸超过限制";
  return std::nullopt;
}

kit::Result<Content> read_response(const kit::json::Json& reply) {
  auto mime = reply.is_object() ? reply.find("mime") : reply.end();
  if (!reply.is_object() || mime == reply.end() || !mime->is_string()) return kit::fail("剪贴板格式无效");
  std::string type = mime->get<std::string>();
  Limit l = limit(type);
  if (!l.supported) return kit::fail(kUnsupported);
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_string()) return kit::fail(kBadData);
  const std::string& text = data->get_ref<const std::string&>();
  if (text.size() > kit::base64::encoded_length(l.bytes)) return kit::fail(kTooLarge);
  auto bytes = kit::base64::decode(text);
  if (!bytes) return kit::fail(kBadData);
  Content c{std::move(type), std::string(bytes->begin(), bytes->end())};
  if (auto e = validate(c.type, c.bytes)) return kit::fail(*e);
  return c;
}

std::string write_request(std::string_view type, std::string_view bytes) {
  std::string out;
  out.reserve(64 + kit::base64::encoded_length(bytes.size()));
  out += R"({"data":")";
  kit::base64::encode_into(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  out += R"(","mime":")";
  out += type;
  out += R"(","type":"clipboard_write"})";
  return out;
}

std::string content_type_of(std::optional<std::string_view> header) {
  if (!header) return {};
  std::string_view v = *header;
  v = v.substr(0, v.find(';'));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace lk::clipboard
