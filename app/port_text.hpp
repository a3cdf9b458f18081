// The port field's text as a port: trimmed of white space and line ends, an optional
// leading "+" or "-", then digits only, no overflow, and inside 1024...65535.
#pragma once

#include <QString>
#include <optional>

namespace quorvel {

// The decimal integer the text holds, or none (empty, other characters, overflow).
std::optional<long long> parseDecimalInteger(const QString& text);
std::optional<int> parsePort(const QString& text);

}  // namespace quorvel
