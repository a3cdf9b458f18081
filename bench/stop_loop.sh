#!/usr/bin/env bash
# The core started and stopped back to back: LK_STOP_CYCLES cycles (1,000 by default) in
# one process, RUNS times (3 by default), for each build directory given (a plain build
# and the sanitizer trees, e.g. build-cc build-address build-thread). Prints, per build,
# how many runs ended badly (a crash, or a sanitizer report) and the time per cycle.
# Listens on loopback: run it in a network namespace of its own,
#   unshare -n bash -c 'ip link set lo up; bench/stop_loop.sh build-cc build-address build-thread'
set -uo pipefail
cycles=${LK_STOP_CYCLES:-1000}
runs=${RUNS:-3}
for dir in "$@"; do
  prog="$dir/tests/core/core_c_api_test"
  [ -x "$prog" ] || { echo "$dir: no tests/core/core_c_api_test"; continue; }
  bad=0
  codes=()
  start=$(date +%s.%N)
  for _ in $(seq "$runs"); do
    LK_STOP_CYCLES=$cycles TSAN_OPTIONS="halt_on_error=1" "$prog" --gtest_filter='*StartStopCycles*' \
      >"${TMPDIR:-/tmp}/stop_loop.log" 2>&1
    rc=$?
    codes+=("$rc")
    if [ "$rc" != 0 ]; then
      bad=$((bad + 1))
      grep -m1 -E 'ERROR: (Address|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error' \
        "${TMPDIR:-/tmp}/stop_loop.log" | sed 's/^/  /'
    fi
  done
  end=$(date +%s.%N)
  per=$(echo "($end - $start) * 1000 / ($runs * $cycles)" | bc -l)
  printf '%s: %d of %d runs of %d cycles ended badly (exit codes %s); %.1f ms a cycle\n' \
    "$dir" "$bad" "$runs" "$cycles" "${codes[*]}" "$per"
done
