// The engine's diagnostic lines ("[LK] ..."): to the system log through syslog(3), which
// systemd's journal collects, so that the terminal of whoever started the application keeps
// its address and password in view. Per-request lines go at debug level (journalctl -p debug
// shows them). A command-line tool can echo them to stderr too; a hook lets tests see every line.
#pragma once

#include <functional>
#include <string_view>

namespace larkspire::desktop {

enum class LogLevel { debug, notice };

// Writes one line; `line` is the whole text, "[LK] " prefix included.
void lkLog(std::string_view line, LogLevel level = LogLevel::notice);

// Also write every line to stderr (off by default). Returns the old setting.
bool setLogEcho(bool echo);

// Test hook: receives every line after it was written (or none). Returns the old hook.
using LogHook = std::function<void(std::string_view)>;
LogHook setLogHook(LogHook hook);

}  // namespace larkspire::desktop
