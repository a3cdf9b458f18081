#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback, up: the test's servers
# then have the fixed HTTPS port 8443 to themselves whatever else on the machine holds it.
# The build chose this (LK_TEST_NETNS) because it could make one; failing to here is an error,
# not a reason to run in the machine's namespace, where nothing serialises these tests.
if ! unshare -n -- true 2>/dev/null; then
  echo "own_netns: cannot make a network namespace here (needs root); configure with -DLK_TEST_NETNS=OFF" >&2
  exit 1
fi
exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' own-netns "$@"
