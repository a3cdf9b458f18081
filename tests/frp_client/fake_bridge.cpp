#include "fake_bridge.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "frp-embedded/include/quorvel_frp.h"

namespace fakebridge {

namespace {

constexpr auto kWait = std::chrono::milliseconds(100);

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

bool closed(State& s, std::uint64_t stream) { return s.stopped || s.closes.count(stream) != 0; }

}  // namespace

State& state() {
  // Never destroyed: a detached release thread may still call in while the process exits.
  static State* s = new State;
  return *s;
}

void reset() {
  State& s = state();
  std::lock_guard lk(s.m);
  s.abi = 2;
  s.abi_calls = s.start_calls = s.accept_calls = s.stop_calls = s.release_calls = 0;
  s.start_result = 1;
  s.config_seen.clear();
  s.accepts.clear();
  s.stopped = false;
  s.inbound.clear();
  s.ended.clear();
  s.endless.clear();
  s.delivered.clear();
  s.write_caps.clear();
  s.writes.clear();
  s.record_writes = true;
  s.written_bytes = 0;
  s.closes.clear();
  s.status_text.clear();
  s.status_result.reset();
  s.renew_result = 0;
  s.renewals.clear();
  s.release_results.clear();
  s.release_otherwise = 0;
  s.release_threads.clear();
  s.events.clear();
  s.waiting_threads.clear();
}

bool wait_until(const std::function<bool(State&)>& pred, std::chrono::seconds bound) {
  State& s = state();
  std::unique_lock lk(s.m);
  return s.cv.wait_for(lk, bound, [&] { return pred(s); });
}

std::string written(std::uint64_t stream) {
  State& s = state();
  std::lock_guard lk(s.m);
  std::string out;
  for (const auto& w : s.writes)
    if (w.stream == stream && w.result > 0) out.append(w.offered, 0, static_cast<std::size_t>(w.result));
  return out;
}

}  // namespace fakebridge

using fakebridge::state;

extern "C" {

int32_t quorvel_frp_abi_version(void) {
  auto& s = state();
  std::lock_guard lk(s.m);
  ++s.abi_calls;
  s.cv.notify_all();
  return s.abi;
}

uint64_t quorvel_frp_start(const uint8_t* config, int32_t length) {
  auto& s = state();
  std::lock_guard lk(s.m);
  ++s.start_calls;
  s.config_seen.assign(reinterpret_cast<const char*>(config), static_cast<std::size_t>(length));
  s.cv.notify_all();
  return s.start_result;
}

int64_t quorvel_frp_accept(uint64_t) {
  auto& s = state();
  std::unique_lock lk(s.m);
  ++s.accept_calls;
  s.waiting_threads.insert(fakebridge::thread_name());
  s.cv.notify_all();
  s.cv.wait_for(lk, fakebridge::kWait, [&] { return s.stopped || !s.accepts.empty(); });
  if (s.stopped) return -4;
  if (s.accepts.empty()) return -2;
  const int64_t r = s.accepts.front();
  s.accepts.pop_front();
  s.cv.notify_all();
  return r;
}

int32_t quorvel_frp_read(uint64_t, uint64_t stream, uint8_t* buffer, int32_t length) {
  auto& s = state();
  std::unique_lock lk(s.m);
  s.waiting_threads.insert(fakebridge::thread_name());
  auto ready = [&] {
    return fakebridge::closed(s, stream) || s.endless.count(stream) || !s.inbound[stream].empty() ||
           s.ended.count(stream);
  };
  s.cv.wait_for(lk, fakebridge::kWait, ready);
  int32_t r = -2;
  if (fakebridge::closed(s, stream)) {
    r = -4;
  } else if (s.endless.count(stream)) {
    std::memset(buffer, 'e', static_cast<std::size_t>(length));
    r = length;
  } else if (auto& in = s.inbound[stream]; !in.empty()) {
    const std::size_t n = std::min(in.size(), static_cast<std::size_t>(length));
    std::memcpy(buffer, in.data(), n);
    in.erase(0, n);
    r = static_cast<int32_t>(n);
  } else if (s.ended.count(stream)) {
    r = 0;
  }
  if (r > 0) s.delivered[stream] += static_cast<std::size_t>(r);
  s.cv.notify_all();
  return r;
}

int32_t quorvel_frp_write(uint64_t, uint64_t stream, const uint8_t* bytes, int32_t length) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.waiting_threads.insert(fakebridge::thread_name());
  fakebridge::WriteCall call{stream, {}, 0};
  if (s.record_writes) call.offered.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  if (fakebridge::closed(s, stream)) {
    call.result = -4;
  } else {
    std::int32_t cap = length;
    if (!s.write_caps.empty()) {
      cap = s.write_caps.front();
      s.write_caps.pop_front();
    }
    call.result = cap <= 0 ? cap : std::min(cap, length);
  }
  const int32_t r = call.result;
  if (call.result > 0) s.written_bytes += static_cast<std::size_t>(call.result);
  if (s.record_writes) s.writes.push_back(std::move(call));
  s.cv.notify_all();
  return r;
}

void quorvel_frp_stream_close(uint64_t, uint64_t stream) {
  auto& s = state();
  std::lock_guard lk(s.m);
  ++s.closes[stream];
  s.events.push_back("close " + std::to_string(stream));
  s.cv.notify_all();
}

int32_t quorvel_frp_status(uint64_t, uint8_t* buffer, int32_t capacity) {
  auto& s = state();
  std::lock_guard lk(s.m);
  if (s.status_result) return *s.status_result;
  if (s.status_text.size() > static_cast<std::size_t>(capacity)) return -3;
  std::memcpy(buffer, s.status_text.data(), s.status_text.size());
  return static_cast<int32_t>(s.status_text.size());
}

int32_t quorvel_frp_renew(uint64_t, int64_t expires_at) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.renewals.push_back(expires_at);
  return s.renew_result;
}

void quorvel_frp_stop(uint64_t) {
  auto& s = state();
  std::lock_guard lk(s.m);
  ++s.stop_calls;
  s.stopped = true;
  s.events.push_back("stop");
  s.cv.notify_all();
}

int32_t quorvel_frp_release(uint64_t) {
  auto& s = state();
  std::lock_guard lk(s.m);
  ++s.release_calls;
  s.release_threads.push_back(fakebridge::thread_name());
  s.events.push_back("release");
  int32_t r = s.release_otherwise;
  if (!s.release_results.empty()) {
    r = s.release_results.front();
    s.release_results.pop_front();
  }
  s.cv.notify_all();
  return r;
}

}  // extern "C"
