// The clock that a viewer session measures its idle limit, tick, message windows, pacing
// and video lease by: the monotonic clock, plus an offset that only the core's test host
// moves ahead (a signal there), so that a test of the 45 s idle limit need not wait 45 s.
#pragma once

#include <chrono>

namespace lk::session_clock {

using time_point = std::chrono::steady_clock::time_point;
using duration = std::chrono::steady_clock::duration;

time_point now();
// Moves every session's clock ahead by `by`; callable from any thread.
void advance(duration by);

}  // namespace lk::session_clock
