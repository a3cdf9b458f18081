// The engine's diagnostic lines ("[LK] ..."): to syslog and to stderr, the two places an
// operator looks on Linux. A hook lets tests see every line.
#pragma once

#include <functional>
#include <string_view>

namespace larkspire::desktop {

// Writes one line; `line` is the whole text, "[LK] " prefix included.
void lkLog(std::string_view line);

// Test hook: receives every line after it was written (or none). Returns the old hook.
using LogHook = std::function<void(std::string_view)>;
LogHook setLogHook(LogHook hook);

}  // namespace larkspire::desktop
