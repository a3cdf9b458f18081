// A scripted relay bridge, linked into the wrapper's tests in place of quorvel_frp: it
// defines the ten quorvel_frp_* functions over one process-wide state that a test sets up
// and inspects. Its waiting calls wait as the bridge's do (at most 100 ms), woken early
// by new data, so nothing spins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fakebridge {

struct WriteCall {
  std::uint64_t stream = 0;
  std::string offered;
  std::int32_t result = 0;
};

struct State {
  std::mutex m;
  std::condition_variable cv;  // notified after every call and every change by a test

  std::int32_t abi = 2;
  int abi_calls = 0;
  std::uint64_t start_result = 1;
  int start_calls = 0;
  std::string config_seen;

  std::deque<std::int64_t> accepts;  // handed out in order; none: -2 after a wait
  int accept_calls = 0;
  int stop_calls = 0;
  bool stopped = false;

  std::map<std::uint64_t, std::string> inbound;  // bytes the bridge delivers on a stream
  std::set<std::uint64_t> ended;                 // read gives 0 once inbound is empty
  std::set<std::uint64_t> endless;               // read always fills the whole buffer
  std::map<std::uint64_t, std::size_t> delivered;
  std::deque<std::int32_t> write_caps;  // most bytes each write takes; none: all offered
  std::vector<WriteCall> writes;  // only while `record_writes`
  bool record_writes = true;
  std::size_t written_bytes = 0;
  std::map<std::uint64_t, int> closes;

  std::string status_text;
  std::optional<std::int32_t> status_result;  // returned instead, nothing copied
  std::int32_t renew_result = 0;
  std::vector<std::int64_t> renewals;

  std::deque<std::int32_t> release_results;  // then `release_otherwise`
  std::int32_t release_otherwise = 0;
  int release_calls = 0;
  std::vector<std::string> release_threads;

  std::vector<std::string> events;        // "stop", "release", "close N" in call order
  std::set<std::string> waiting_threads;  // threads that ran accept, read or write
};

State& state();
void reset();

// Waits (generously: a loaded machine may be slow) until `pred` holds under the lock.
bool wait_until(const std::function<bool(State&)>& pred, std::chrono::seconds bound = std::chrono::seconds(60));

// Writes of one stream joined, in order.
std::string written(std::uint64_t stream);

}  // namespace fakebridge
