#include "app/host_config_text.hpp"

#include <QJsonDocument>

namespace quorvel {

namespace {

void appendJsonString(std::string& out, const QByteArray& utf8) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += char(c);
    }
  }
  out += '"';
}

}  // namespace

std::optional<kit::SecretString> hostConfigText(const QJsonObject& members, const QString& password) {
  const QByteArray rest = QJsonDocument(members).toJson(QJsonDocument::Compact);
  if (rest.size() < 2 || rest.front() != '{' || rest.back() != '}') return std::nullopt;
  QByteArray utf8 = password.toUtf8();
  std::string text;
  // Room for the worst escape of every byte up front: no reallocation leaves a copy behind.
  text.reserve(std::size_t(rest.size()) + 6 * std::size_t(utf8.size()) + 32);
  text += "{\"password\":";
  appendJsonString(text, utf8);
  kit::wipe(utf8.data(), std::size_t(utf8.size()));
  if (rest.size() > 2) text += ',';
  text.append(rest.constData() + 1, std::size_t(rest.size()) - 1);
  return kit::SecretString(std::move(text));
}

}  // namespace quorvel
