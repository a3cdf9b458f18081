// The relay bridge's C interface over the session: a process-wide table of handles, the
// argument checks and the mapping of outcomes to result codes. Nothing raises across
// this boundary; every function answers a fault with a code.
#include "quorvel_frp.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "bridge_session.hpp"

using quorvel::frp::IoEnd;
using quorvel::frp::IoResult;
using quorvel::frp::Session;

namespace {

constexpr int32_t kWouldBlock = -2;
constexpr int32_t kBadArgument = -3;
constexpr int32_t kFailed = -4;

// The table lock is taken before a session's own lock, never the other way round, and
// never held while a call waits.
struct HandleTable {
  std::mutex m;
  std::uint64_t last_handle = 0;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;  // at most one
};

HandleTable& table() {
  // Never destroyed: a session still running at exit must not be torn down by static
  // destructors while another thread may still be inside a call.
  static auto* t = new HandleTable;
  return *t;
}

std::shared_ptr<Session> lookup(std::uint64_t handle) {
  auto& t = table();
  std::lock_guard lk(t.m);
  auto it = t.sessions.find(handle);
  return it == t.sessions.end() ? nullptr : it->second;
}

bool valid_length(const void* p, int32_t length) {
  return p != nullptr && length > 0 && static_cast<std::size_t>(length) <= quorvel::frp::kMaxIoBytes;
}

int32_t io_code(const IoResult& r) {
  if (r.count > 0) return static_cast<int32_t>(r.count);
  switch (r.end) {
    case IoEnd::end_of_stream:
      return 0;
    case IoEnd::none:
    case IoEnd::timed_out:
      return kWouldBlock;
    case IoEnd::bad_buffer:
      return kBadArgument;
    default:
      return kFailed;
  }
}

}  // namespace

extern "C" {

int32_t quorvel_frp_abi_version(void) { return QUORVEL_FRP_ABI_VERSION; }

uint64_t quorvel_frp_start(const uint8_t* config, int32_t length) {
  try {
    std::string_view bytes;
    // A missing or oversized text is parsed as an empty one, which the parser refuses.
    if (valid_length(config, length)) bytes = {reinterpret_cast<const char*>(config), static_cast<std::size_t>(length)};
    auto parsed = quorvel::frp::parse_bridge_config(bytes, quorvel::frp::unix_now());
    if (!parsed) return 0;
    auto& t = table();
    std::lock_guard lk(t.m);
    if (!t.sessions.empty()) return 0;
    auto started = Session::start(std::move(*parsed));
    if (!started) return 0;
    std::uint64_t handle = ++t.last_handle;
    t.sessions.emplace(handle, std::shared_ptr<Session>(std::move(*started)));
    return handle;
  } catch (...) {
    return 0;
  }
}

int64_t quorvel_frp_accept(uint64_t handle) {
  try {
    auto s = lookup(handle);
    if (!s) return kBadArgument;
    auto r = s->accept(quorvel::frp::kMaxWait);
    if (!r) return kFailed;
    return *r == 0 ? kWouldBlock : static_cast<int64_t>(*r);
  } catch (...) {
    return kFailed;
  }
}

int32_t quorvel_frp_read(uint64_t handle, uint64_t stream, uint8_t* buffer, int32_t length) {
  try {
    if (!valid_length(buffer, length)) return kBadArgument;
    auto s = lookup(handle);
    if (!s) return kBadArgument;
    return io_code(s->read(stream, {buffer, static_cast<std::size_t>(length)}));
  } catch (...) {
    return kFailed;
  }
}

int32_t quorvel_frp_write(uint64_t handle, uint64_t stream, const uint8_t* bytes, int32_t length) {
  try {
    if (!valid_length(bytes, length)) return kBadArgument;
    auto s = lookup(handle);
    if (!s) return kBadArgument;
    return io_code(s->write(stream, {bytes, static_cast<std::size_t>(length)}));
  } catch (...) {
    return kFailed;
  }
}

void quorvel_frp_stream_close(uint64_t handle, uint64_t stream) {
  try {
    if (auto s = lookup(handle)) s->close_stream(stream);
  } catch (...) {
  }
}

int32_t quorvel_frp_status(uint64_t handle, uint8_t* buffer, int32_t capacity) {
  try {
    if (!valid_length(buffer, capacity)) return kBadArgument;
    auto s = lookup(handle);
    if (!s) return kBadArgument;
    std::string json = s->status().to_json();
    if (json.size() > static_cast<std::size_t>(capacity)) return kBadArgument;
    std::memcpy(buffer, json.data(), json.size());
    return static_cast<int32_t>(json.size());
  } catch (...) {
    return kBadArgument;
  }
}

int32_t quorvel_frp_renew(uint64_t handle, int64_t expires_at) {
  try {
    auto s = lookup(handle);
    if (!s) return kBadArgument;
    return s->renew(expires_at) ? 0 : kBadArgument;
  } catch (...) {
    return kBadArgument;
  }
}

void quorvel_frp_stop(uint64_t handle) {
  try {
    if (auto s = lookup(handle)) s->stop();
  } catch (...) {
  }
}

int32_t quorvel_frp_release(uint64_t handle) {
  try {
    auto& t = table();
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(t.m);
      auto it = t.sessions.find(handle);
      if (it == t.sessions.end()) return kBadArgument;
      s = it->second;
      s->stop();
    }
    if (!s->wait(quorvel::frp::kMaxWait)) return kWouldBlock;
    {
      std::lock_guard lk(t.m);
      // Another release of the same handle may have won meanwhile.
      if (t.sessions.erase(handle) == 0) return kBadArgument;
    }
    // The last share (unless a call on another thread still holds one) ends the session's
    // thread here, outside the table lock.
    s.reset();
    return 0;
  } catch (...) {
    return kBadArgument;
  }
}

}  // extern "C"
