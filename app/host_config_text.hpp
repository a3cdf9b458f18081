// The configuration text handed to lk_start. It carries the access password, so it is
// built in one buffer that wipes itself, never in a JSON object whose storage cannot be.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

#include "kit/secret.hpp"

namespace quorvel {

// `members` (everything but the password) written compactly by Qt's serializer, with a
// "password" member holding `password` added. None when the serializer gives no object.
std::optional<kit::SecretString> hostConfigText(const QJsonObject& members, const QString& password);

}  // namespace quorvel
