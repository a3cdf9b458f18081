#!/usr/bin/env bash
# quorvel-frp-bridge against the relay double: curl on the proxy's public port reaches a
# local http.server through the bridge; the status lines show the registration; SIGTERM
# stops and releases the session, also while a local service has stopped reading; a
# refused configuration exits 2.
#   bridge_cli_test.sh BUILD_DIR   (inside a network namespace of its own)
set -euo pipefail
B=$(cd "${1:?usage: bridge_cli_test.sh BUILD_DIR}" && pwd)
bridge="$B/frp-embedded/quorvel-frp-bridge"
relay="$B/tests/doubles/relay/relay-double"
source "$(dirname "$0")/../lib/built.sh"
need_built "$B" frp-embedded/quorvel-frp-bridge:quorvel-frp-bridge tests/doubles/relay/relay-double:relay_double
D=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$D"' EXIT
fail() { echo "FAIL: $*"; for f in "$D"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
until_line() { for ((i = 0; i < 600; i++)); do grep -Eq "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; fail "no $2 in $1"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir "$D/www"
head -c 1000000 /dev/urandom >"$D/www/blob"
echo "through the bridge" >"$D/www/index.html"
python3 -c 'import http.server, functools, sys
h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
h.log_message = lambda *a: None
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), h)
print(s.server_address[1], flush=True); s.serve_forever()' "$D/www" >"$D/www.port" 2>/dev/null &
pids+=($!)
until_line "$D/www.port" '^[0-9]+$'
L=$(cat "$D/www.port")

mkfifo "$D/relay.in"
"$relay" --dir "$D" <"$D/relay.in" >"$D/relay.log" &
pids+=($!)
exec {relay_in}>"$D/relay.in"
until_line "$D/relay.log" '^\{"admin"'
P=$(head -n 1 "$D/relay.log" | python3 -c 'import json,sys; print(json.load(sys.stdin)["relay"])')
RP=$(free_port)
python3 - "$D" "$P" "$RP" <<'PY'
import json, sys, time
d, port, remote = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
c = {"serverAddr": "127.0.0.1", "serverPort": port, "tlsServerName": "relay.test",
     "trustedCaPem": open(d + "/relay-ca.pem").read(), "token": "0123456789abcdef-test-token",
     "proxyName": "desk-cli", "remotePort": remote, "leaseExpiresAt": int(time.time()) + 600}
json.dump(c, open(d + "/c.json", "w"))
c2 = dict(c, proxyName="desk-cli-deaf", remotePort=remote + 1 if remote < 65535 else remote - 1)
json.dump(c2, open(d + "/deaf.json", "w"))
c["remotePort"] = 9999
json.dump(c, open(d + "/bad.json", "w"))
PY

rc=0
"$bridge" --config "$D/bad.json" --forward "127.0.0.1:$L" >"$D/bad.log" 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "a refused configuration exits $rc, not 2"
grep -q "invalid embedded FRP configuration" "$D/bad.log" || fail "no error text for the refused configuration"

"$bridge" --config "$D/c.json" --forward "127.0.0.1:$L" >"$D/bridge.log" 2>&1 {relay_in}>&- &
bp=$!
pids+=($bp)
until_line "$D/bridge.log" '"phase":"proxy-registered"'
head -n 1 "$D/bridge.log" | grep -q '^{"phase":"registering"' || fail "the first status is not registering"

[ "$(curl -sS -m 20 "http://127.0.0.1:$RP/")" = "through the bridge" ] || fail "curl through the bridge"
curl -sS -m 20 -o "$D/blob.got" "http://127.0.0.1:$RP/blob" || fail "curl of the blob"
cmp -s "$D/www/blob" "$D/blob.got" || fail "the blob changed on its way"
# Several at once, each on a stream of its own.
curls=()
for i in 1 2 3 4; do curl -sS -m 60 -o "$D/blob.$i" "http://127.0.0.1:$RP/blob" & curls+=($!); done
for c in "${curls[@]}"; do wait "$c" || fail "a parallel curl failed"; done
for i in 1 2 3 4; do cmp -s "$D/www/blob" "$D/blob.$i" || fail "parallel blob $i"; done

kill -TERM "$bp"
wait "$bp" || fail "the bridge exited $? after SIGTERM"
tail -n 1 "$D/bridge.log" | grep -q '"phase":"closed","reason":"application-stop"' || fail "no closed status at the end"
# A local service that accepts and never reads: the bridge's copy to it blocks once the
# socket buffers are full, and SIGTERM must still end the command.
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c); print("accepted", flush=True)' >"$D/deaf.log" 2>&1 &
pids+=($!)
until_line "$D/deaf.log" '^[0-9]+$'
DL=$(head -n 1 "$D/deaf.log")
DRP=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["remotePort"])' "$D/deaf.json")
"$bridge" --config "$D/deaf.json" --forward "127.0.0.1:$DL" >"$D/deaf-bridge.log" 2>&1 {relay_in}>&- &
dbp=$!
pids+=($dbp)
until_line "$D/deaf-bridge.log" '"phase":"proxy-registered"'
# The visitor writes 64 MiB and reports each MiB it got rid of; the local service takes none.
python3 -c 'import socket, sys
v = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
chunk = b"x" * (1 << 20)
for i in range(64):
    v.sendall(chunk); print("sent", i + 1, flush=True)' "$DRP" >"$D/visitor.log" 2>&1 &
pids+=($!)
until_line "$D/deaf.log" '^accepted'
# More than the local socket takes: the rest waits in the bridge's copy or its window.
until_line "$D/visitor.log" '^sent 8$'
kill -TERM "$dbp"
for ((i = 0; i < 300; i++)); do kill -0 "$dbp" 2>/dev/null || break; sleep 0.1; done
kill -0 "$dbp" 2>/dev/null && fail "the bridge did not end within 30 s of SIGTERM while its local service did not read"
wait "$dbp" || fail "the bridge exited $? after SIGTERM with a local service that did not read"
tail -n 1 "$D/deaf-bridge.log" | grep -q '"phase":"closed","reason":"application-stop"' || fail "no closed status at the end of the second bridge"
echo "bridge_cli_test: ok"
