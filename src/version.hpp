// The server's version, shown by the viewer page (title and both version badges).
#pragma once

#include <string_view>

namespace lk {

inline constexpr std::string_view kServerVersion = "0.2.18";

}  // namespace lk
