#!/usr/bin/env bash
# Throughput of the relay doubles with the reference client: one 256 MiB download from a
# local HTTP server, directly, through the relay's public port (yamux over TLS and a work
# connection), and through the HTTPS gateway in front of it. Prints bytes per second.
#   unshare -n bash -c 'ip link set lo up; bash bench/relay/relay_double_bench.sh build-cc'
set -euo pipefail
bin=$(cd "${1:?usage: relay_double_bench.sh BUILD_DIR}/tests/doubles/relay" && pwd)
D=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$D"' EXIT
until_line() { for ((i = 0; i < 600; i++)); do grep -Eq "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; echo "no $2 in $1"; exit 1; }
json() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))
for k in sys.argv[2:]: v=v[k]
print(v)' "$@"; }

mkdir "$D/www"
head -c 268435456 /dev/urandom >"$D/www/big"
python3 -c 'import http.server, functools, sys
h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
h.log_message = lambda *a: None
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), h)
print(s.server_address[1], flush=True); s.serve_forever()' "$D/www" >"$D/www.port" 2>/dev/null &
pids+=($!)
until_line "$D/www.port" '^[0-9]+$'
L=$(cat "$D/www.port")

mkfifo "$D/relay.in" "$D/client.in"
"$bin/relay-double" --dir "$D" <"$D/relay.in" >"$D/events.log" &
pids+=($!)
exec {relay_in}>"$D/relay.in"
until_line "$D/events.log" '^\{"admin"'
head -n 1 "$D/events.log" >"$D/ports.json"
C=$(json "$D/ports.json" control); G=$(json "$D/ports.json" gateway)
"$bin/relay-refclient" control --url "https://127.0.0.1:$C/p2p/frp/v1/" --ca "$D/control-ca.pem" \
  --seed 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f \
  --payload "{\"operation\":\"acquire\",\"requestId\":\"$(printf 'b%.0s' {1..64})\"}" >"$D/acquire.json"
python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["body"]))' "$D/acquire.json" >"$D/lease.json"
"$bin/relay-refclient" frp --config "$D/lease.json" --local "127.0.0.1:$L" <"$D/client.in" >"$D/client.log" {relay_in}>&- &
pids+=($!)
exec {client_in}>"$D/client.in"
until_line "$D/client.log" '"event":"proxy"'
RP=$(json "$D/lease.json" config remotePort)
speed() { curl -sS -o /dev/null -w '%{speed_download}' "$@"; }
for run in 1 2 3; do
  echo "run $run: direct $(speed "http://127.0.0.1:$L/big") B/s," \
    "relay $(speed "http://127.0.0.1:$RP/big") B/s," \
    "gateway $(speed --cacert "$D/gateway-ca.pem" "https://127.0.0.1:$G/big") B/s"
done
