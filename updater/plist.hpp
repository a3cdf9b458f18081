// The top-level string entries of an XML property list whose root is a dictionary, as a
// bundle's Contents/Info.plist holds them. Entries of other types are skipped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::updater {

// Nothing when the text is not a well-formed XML property list with a dictionary root.
std::optional<std::map<std::string, std::string>> readPlistStrings(std::string_view xml);

}  // namespace quorvel::updater
