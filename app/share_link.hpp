// The share link of internet mode: the relay's "publicUrl", trusted only once the relay
// says its entry is verified and the link has exactly the expected shape.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

namespace quorvel {

// The "publicUrl" of the relay report `frp`, unchanged, when the phase is "Ready", there
// is no error, the device code is 6 or 8 ASCII digits, and the link is https to a host,
// with no user, password, query or fragment, its path ending in "/p2p/<code>/". A member
// of the wrong type counts as absent.
std::optional<QString> shareLinkFromStatus(const QJsonObject& frp);

// The text member `key` of `object`; empty when it is absent or not a text.
QString textMember(const QJsonObject& object, const QString& key);

}  // namespace quorvel
