// A small logging facade: records carry a level and a target (the module that wrote
// them), pass a level filter read from the environment, and go to the one logger that
// the process installed. Before one is installed records are dropped.
//
// Filter syntax: comma-separated directives, each a level ("info") or target=level
// ("larkspire_tunnel=debug"); "off" silences. The most specific target prefix wins.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kit::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

const char* level_name(Level l);  // ERROR, WARN, INFO, DEBUG, TRACE
std::optional<Level> parse_level(std::string_view name);

class Filter {
 public:
  // Unknown directives are ignored; an empty text means "info".
  static Filter parse(std::string_view spec);
  bool enabled(Level l, std::string_view target) const;
  Level max_level() const;

 private:
  Level default_ = Level::info;
  std::vector<std::pair<std::string, Level>> targets_;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// "[2026-01-02T03:04:05Z INFO  target] message\n"; further lines indented by four blanks.
std::string format_line(const Record& r);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level l, std::string_view target) const = 0;
  virtual void write(const Record& r) = 0;
};

// A logger that writes formatted lines to a file descriptor it owns.
std::unique_ptr<Logger> fd_logger(int fd, Filter filter);

// Installs the process-wide logger once; false (and `l` dropped) when one is installed.
bool install(std::unique_ptr<Logger> l);
bool installed();
bool enabled(Level l, std::string_view target);
void write(Level l, std::string_view target, std::string_view message);

// Test hook: every record that reaches `write` is also handed to `tap` (or none).
using Tap = void (*)(const Record&);
void set_tap(Tap tap);

template <class... Args>
void log(Level l, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(l, target)) return;
  write(l, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kit::log

#define LK_LOG_ERROR(target, ...) ::kit::log::log(::kit::log::Level::error, target, __VA_ARGS__)
#define LK_LOG_WARN(target, ...) ::kit::log::log(::kit::log::Level::warn, target, __VA_ARGS__)
#define LK_LOG_INFO(target, ...) ::kit::log::log(::kit::log::Level::info, target, __VA_ARGS__)
#define LK_LOG_DEBUG(target, ...) ::kit::log::log(::kit::log::Level::debug, target, __VA_ARGS__)
#define LK_LOG_TRACE(target, ...) ::kit::log::log(::kit::log::Level::trace, target, __VA_ARGS__)
