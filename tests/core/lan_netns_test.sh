#!/usr/bin/env bash
# LAN mode seen from other hosts: network namespaces made here, linked to this one by
# veth pairs, one on a private network and one on a documentation range that LAN mode
# does not trust. No traffic leaves this machine.
set -uo pipefail
source "$(dirname "$0")/../lib/host.sh"

tag=lk$$
lan_ns=${tag}lan
far_ns=${tag}far
cleanup_ns() {
  ip netns del "$lan_ns" 2>/dev/null
  ip netns del "$far_ns" 2>/dev/null
  ip link del "${tag}l0" 2>/dev/null
  ip link del "${tag}f0" 2>/dev/null
}
trap 'stop_hosts; cleanup_ns; rm -rf "$work"' EXIT

make_peer() {  # NS HOSTSIDE PEERSIDE HOST_ADDR PEER_ADDR
  ip netns add "$1" && ip link add "$2" type veth peer name "$3" && ip link set "$3" netns "$1" &&
    ip addr add "$4/24" dev "$2" && ip link set "$2" up &&
    ip netns exec "$1" ip addr add "$5/24" dev "$3" && ip netns exec "$1" ip link set "$3" up &&
    ip netns exec "$1" ip link set lo up
}
if ! make_peer "$lan_ns" "${tag}l0" "${tag}l1" 192.168.77.1 192.168.77.2 ||
   ! make_peer "$far_ns" "${tag}f0" "${tag}f1" 198.51.100.1 198.51.100.2; then
  if [ "${CI:-}" = true ]; then echo "FAIL: cannot make network namespaces" >&2; exit 1; fi
  echo "skipped: cannot make network namespaces here"; exit 77
fi

start_host lan '{"port":0,"lan":true,"password":"secret123","fps":30}'
P=$lan_port
in_ns() { ip netns exec "$1" curl -s -o /dev/null -w '%{http_code}' --max-time 20 "${@:2}"; }
check "LAN peer with its own host header: 200" test "$(in_ns "$lan_ns" -H "Host: 192.168.77.1:$P" "http://192.168.77.1:$P/")" = 200
check "LAN peer naming loopback: 200" test "$(in_ns "$lan_ns" -H "Host: 127.0.0.1:$P" "http://192.168.77.1:$P/")" = 200
check "untrusted peer: 403" test "$(in_ns "$far_ns" -H "Host: 192.168.77.1:$P" "http://198.51.100.1:$P/")" = 403
check "status says lan" grep -q '"lan":true' <<<"$(status_of lan)"
stop_hosts

start_host loop '{"port":0,"lan":false,"password":"secret123","fps":30}'
check "LAN off: nothing listens on the LAN address" test "$(in_ns "$lan_ns" "http://192.168.77.1:$loop_port/")" = 000
stop_hosts

# Development mode without authentication keeps to loopback unless asked twice.
start_host dev '{"port":0,"lan":true,"password":"","fps":30}' LARKSPIRE_DEV_NO_AUTH=1
check "no-auth stays on loopback" grep -q '"authRequired":false.*"lan":false' <<<"$(status_of dev)"
stop_hosts
finish
