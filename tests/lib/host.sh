# Shell helpers for tests that drive the host through lkhost.
# start_host NAME CONFIG [ENV...]: starts lkhost in the background; sets NAME_pid and
# NAME_port once the first status line is out. Output in $work/NAME.out and .err.
: "${LK_BUILD:?LK_BUILD names the build directory}"
source "$(dirname "${BASH_SOURCE[0]}")/built.sh"
need_built "$LK_BUILD" tools/lkhost:lkhost
lkhost="$LK_BUILD/tools/lkhost"
work=$(mktemp -d)
started_pids=()

stop_hosts() {
  for p in "${started_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${started_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  started_pids=()
}
trap 'stop_hosts; rm -rf "$work"' EXIT

start_host() {
  local name=$1 config=$2; shift 2
  env "$@" "$lkhost" --config "$config" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  started_pids+=("$pid")
  for _ in $(seq 600); do  # up to 30 s on a busy machine
    [ -s "$work/$name.out" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/$name.err" >&2; fail "lkhost $name did not start"; }
    sleep 0.05
  done
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_port" %s "$(head -n1 "$work/$name.out" | sed -E 's/.*"port":([0-9]+).*/\1/')"
}

# status_of NAME: the latest status line.
status_of() { tail -n1 "$work/$1.out"; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
finish() {
  if ((failures)); then echo "$failures check(s) failed"; exit 1; fi
  echo "all checks passed"
}
