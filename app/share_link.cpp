#include "app/share_link.hpp"

#include "kit/url_parts.hpp"

namespace quorvel {

using kit::splitUrl;
using kit::UrlParts;

QString textMember(const QJsonObject& object, const QString& key) {
  const QJsonValue v = object.value(key);
  return v.isString() ? v.toString() : QString();
}

namespace {

bool isDeviceCode(const QByteArray& code) {
  if (code.size() != 6 && code.size() != 8) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<QString> shareLinkFromStatus(const QJsonObject& frp) {
  if (!frp.value("phase").isString() || frp.value("phase").toString() != "Ready") return std::nullopt;
  if (!textMember(frp, "error").isEmpty()) return std::nullopt;
  if (!frp.value("deviceId").isString()) return std::nullopt;
  const QByteArray code = frp.value("deviceId").toString().toUtf8();
  if (!isDeviceCode(code)) return std::nullopt;
  if (!frp.value("publicUrl").isString()) return std::nullopt;
  const QString link = frp.value("publicUrl").toString();
  const std::optional<UrlParts> url = splitUrl(link.toStdString());
  if (!url || url->scheme != "https" || !url->hasAuthority || url->host.empty()) return std::nullopt;
  if (url->userInfo || url->query || url->fragment) return std::nullopt;
  const std::string tail = "/p2p/" + code.toStdString() + "/";
  if (url->path.size() < tail.size() || url->path.compare(url->path.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  return link;
}

}  // namespace quorvel
