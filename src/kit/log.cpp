#include "kit/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace kit::log {

const char* level_name(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view n) {
  auto eq = [&](const char* s) {
    std::string_view v(s);
    if (v.size() != n.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(n[i])) != v[i]) return false;
    return true;
  };
  if (eq("off")) return Level::off;
  if (eq("error")) return Level::error;
  if (eq("warn")) return Level::warn;
  if (eq("info")) return Level::info;
  if (eq("debug")) return Level::debug;
  if (eq("trace")) return Level::trace;
  return std::nullopt;
}

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::" || target[prefix.size()] == '/';
}
}  // namespace

Filter Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) f.default_ = *l;
      else f.targets_.emplace_back(std::string(item), Level::trace);  // a bare target: everything
      continue;
    }
    if (auto l = parse_level(trim(item.substr(eq + 1)))) f.targets_.emplace_back(std::string(trim(item.substr(0, eq))), *l);
  }
  return f;
}

bool Filter::enabled(Level l, std::string_view target) const {
  Level limit = default_;
  std::size_t best = 0;
  bool found = false;
  for (auto& [t, lvl] : targets_) {
    if (target_matches(t, target) && (!found || t.size() >= best)) {
      limit = lvl;
      best = t.size();
      found = true;
    }
  }
  return l != Level::off && static_cast<int>(l) <= static_cast<int>(limit);
}

Level Filter::max_level() const {
  Level m = default_;
  for (auto& [t, l] : targets_)
    if (static_cast<int>(l) > static_cast<int>(m)) m = l;
  return m;
}

std::string format_line(const Record& r) {
  std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string out = fmt::format("[{} {:<5} {}] ", ts, level_name(r.level), r.target);
  std::string_view m = r.message;
  for (;;) {
    auto nl = m.find('\n');
    out.append(m.substr(0, nl));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    m.remove_prefix(nl + 1);
    if (m.empty()) break;
    out.append("    ");
  }
  return out;
}

namespace {

class FdLogger final : public Logger {
 public:
  FdLogger(int fd, Filter f) : fd_(fd), filter_(std::move(f)) {}
  ~FdLogger() override { ::close(fd_); }
  bool enabled(Level l, std::string_view target) const override { return filter_.enabled(l, target); }
  void write(const Record& r) override {
    std::string line = format_line(r);
    std::lock_guard lk(mutex_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  Filter filter_;
  std::mutex mutex_;
};

// Installed once and kept to the end of the process: no destructor runs at exit while
// another thread may still log.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<Tap> g_tap{nullptr};

}  // namespace

std::unique_ptr<Logger> fd_logger(int fd, Filter filter) { return std::make_unique<FdLogger>(fd, std::move(filter)); }

bool install(std::unique_ptr<Logger> l) {
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, l.get(), std::memory_order_acq_rel)) return false;
  l.release();
  return true;
}

bool installed() { return g_logger.load(std::memory_order_acquire) != nullptr; }

bool enabled(Level l, std::string_view target) {
  if (g_tap.load(std::memory_order_relaxed)) return true;
  Logger* lg = g_logger.load(std::memory_order_acquire);
  return lg && lg->enabled(l, target);
}

void write(Level l, std::string_view target, std::string_view message) {
  Record r{l, target, message, std::chrono::system_clock::now()};
  if (Tap tap = g_tap.load(std::memory_order_relaxed)) tap(r);
  Logger* lg = g_logger.load(std::memory_order_acquire);
  if (lg && lg->enabled(l, target)) lg->write(r);
}

void set_tap(Tap tap) { g_tap.store(tap, std::memory_order_relaxed); }

}  // namespace kit::log
