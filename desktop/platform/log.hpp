// The engine's diagnostic lines ("[LK] ..."): to the system log through syslog(3), which
// systemd's journal collects, so that the terminal of whoever started the application keeps
// its address and password in view. Per-request lines go at debug level (journalctl -p debug
// shows them). Where no log daemon listens (a container, a desktop without journald or
// syslog) the lines would vanish, so they go to standard error instead, the notice lines
// only. A command-line tool can echo every line to stderr too; a hook lets tests see them.
#pragma once

#include <functional>
#include <string_view>

namespace larkspire::desktop {

enum class LogLevel { debug, notice };

// Writes one line; `line` is the whole text, "[LK] " prefix included.
void lkLog(std::string_view line, LogLevel level = LogLevel::notice);

// Also write every line to stderr (off by default). Returns the old setting.
bool setLogEcho(bool echo);

// Where the lines go. Until set, the first line decides: the system log when a daemon
// listens on /dev/log, standard error otherwise. Returns the old target (none: undecided).
enum class LogTarget { undecided, systemLog, standardError };
LogTarget setLogTarget(LogTarget target);

// Whether a log daemon takes lines on the Unix socket at `path` (datagrams, as journald and
// rsyslog take them, or a stream, as some syslog daemons do).
bool systemLogListening(const char* path);

// Test hook: receives every line after it was written (or none). Returns the old hook.
using LogHook = std::function<void(std::string_view)>;
LogHook setLogHook(LogHook hook);

}  // namespace larkspire::desktop
