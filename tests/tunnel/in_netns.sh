#!/bin/bash
# Runs a command in a network namespace of its own: loopback up and one veth pair with
# 10.77.0.1 and 10.77.0.2, since libdatachannel gathers no candidate on loopback. Exit 77
# (skipped) where no namespace can be made (not root).
set -e
if [ -z "${LK_TUNNEL_NETNS:-}" ]; then
  unshare -n true 2>/dev/null || { echo "no network namespace here (needs root): skipped"; exit 77; }
  exec env LK_TUNNEL_NETNS=1 unshare -n -- bash "$0" "$@"
fi
ip link set lo up
ip link add lkv0 type veth peer name lkv1
ip addr add 10.77.0.1/24 dev lkv0
ip addr add 10.77.0.2/24 dev lkv1
ip link set lkv0 up
ip link set lkv1 up
exec "$@"
