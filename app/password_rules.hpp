// The rules a password must meet before it is handed to the core library.
#pragma once

#include <QString>

namespace quorvel {

// At least 6 Unicode scalar values, at most 256 UTF-8 bytes, no NUL. A lone surrogate is
// not a scalar value: such a text has no UTF-8 form and is refused outright, rather than
// sent with a replacement character the user never typed.
bool passwordMeetsRules(const QString& password);

}  // namespace quorvel
