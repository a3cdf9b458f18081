#!/usr/bin/env bash
# The relay doubles end to end on loopback: openssl s_client against the relay, the
# reference client through the relay and the gateway to a local HTTP server, the control
# service's signed requests, and each fault switch of the admin port.
#   end_to_end_test.sh BUILD_DIR   (the directory holding relay-double and relay-refclient)
set -euo pipefail
bin=$(cd "${1:?usage: end_to_end_test.sh BUILD_DIR}" && pwd)
D=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$D"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- relay-double events:"; cat "$D/events.log" || true; exit 1; }
step() { echo "== $*"; }

# wait_for FILE REGEX: until a line matches; the bound is many times the quiet figure.
wait_for() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "--- $1:"; cat "$1" 2>/dev/null || true
  fail "no line matching $2 in $(basename "$1")"
}
json() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))
for k in sys.argv[2:]: v=v[k] if not k.isdigit() else v[int(k)]
print(v if not isinstance(v,(dict,list)) else json.dumps(v))' "$@"; }

# An HTTP/1.1 server that answers with what it was sent.
cat >"$D/echo.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if "chunked" in (self.headers.get("Transfer-Encoding") or ""):
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline(); break
                body += self.rfile.read(size); self.rfile.readline()
        out = ("%s %s host=%s origin=%s body=%s\n" % (self.command, self.path, self.headers.get("Host"),
               self.headers.get("Origin"), body.decode())).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(out))); self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = answer
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$D/echo.py" >"$D/echo.port" &
pids+=($!)
wait_for "$D/echo.port" '^[0-9]+$'
L=$(cat "$D/echo.port")

# The double, with a FIFO as its standard input for commands. Every process started after
# it gets that FIFO closed, so that closing it here is the end of the double's input.
mkfifo "$D/relay.in"
"$bin/relay-double" --dir "$D" <"$D/relay.in" >"$D/events.log" 2>"$D/relay.err" &
pids+=($!)
exec {relay_in}>"$D/relay.in"
wait_for "$D/events.log" '^\{"admin":'
head -n 1 "$D/events.log" >"$D/ports.json"
P=$(json "$D/ports.json" relay); C=$(json "$D/ports.json" control)
G=$(json "$D/ports.json" gateway); A=$(json "$D/ports.json" admin)
for f in relay-ca control-ca gateway-ca other-ca; do
  [ -s "$D/$f.pem" ] || fail "$f.pem was not written"
done
admin() { curl -sS -o "$D/admin.out" -w '%{http_code}' -X "$1" "http://127.0.0.1:$A$2" ${3:+-d "$3"}; }
faults() { [ "$(admin POST /faults "$1")" = 200 ] || fail "faults $1: $(cat "$D/admin.out")"; }

# start_client NAME ARGS...: the reference frp client, ended by closing its input.
start_client() {
  local name=$1; shift
  mkfifo "$D/$name.in"
  "$bin/relay-refclient" frp "$@" <"$D/$name.in" >"$D/$name.log" 2>&1 {relay_in}>&- &
  pids+=($!)
  eval "${name}_pid=$!"
  exec {fd}>"$D/$name.in"
  eval "${name}_fd=$fd"
}
stop_client() {
  local fd pid; eval "fd=\${$1_fd} pid=\${$1_pid}"
  exec {fd}>&-
  wait "$pid" 2>/dev/null || true
}
direct=(--server "127.0.0.1:$P" --server-name relay.test --ca "$D/relay-ca.pem"
  --token 0123456789abcdef-test-token --local "127.0.0.1:$L")

step "openssl s_client verifies the relay's certificate for relay.test"
openssl s_client -connect "127.0.0.1:$P" -servername relay.test -verify_hostname relay.test \
  -CAfile "$D/relay-ca.pem" </dev/null >"$D/sclient.out" 2>&1 || true
grep -q 'Verify return code: 0 (ok)' "$D/sclient.out" || fail "s_client: $(grep Verify "$D/sclient.out")"
wait_for "$D/events.log" '"event":"relay-tls".*"head":"tls".*"sni":"relay.test"'

step "a signed acquire gives a lease; a flipped signature byte gets 401"
seed=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
rid=$(printf 'c%.0s' {1..64})
ctl=(--url "https://127.0.0.1:$C/p2p/frp/v1/" --ca "$D/control-ca.pem" --seed "$seed" --device 123456)
"$bin/relay-refclient" control "${ctl[@]}" --payload "{\"operation\":\"acquire\",\"requestId\":\"$rid\"}" >"$D/acquire.json"
[ "$(json "$D/acquire.json" status)" = 200 ] || fail "acquire: $(cat "$D/acquire.json")"
json "$D/acquire.json" body >"$D/lease.json"
RP=$(json "$D/lease.json" config remotePort)
[ "$(json "$D/lease.json" publicOrigin)" = "https://127.0.0.1:$G/" ] || fail "publicOrigin"
"$bin/relay-refclient" control "${ctl[@]}" --flip-signature --payload "{\"operation\":\"acquire\",\"requestId\":\"$rid\"}" >"$D/flipped.json"
[ "$(json "$D/flipped.json" status)" = 401 ] && [ "$(json "$D/flipped.json" body errorCode)" = BAD_SIGNATURE ] ||
  fail "flipped signature: $(cat "$D/flipped.json")"
[ "$(curl -sS --cacert "$D/control-ca.pem" -o /dev/null -w '%{http_code} %{redirect_url}' "https://127.0.0.1:$C/p2p/123456/")" = \
  "302 https://127.0.0.1:$G/" ] || fail "the share link does not lead to the gateway"

step "the reference client logs in, registers the proxy and serves visitors through work connections"
start_client main --config "$D/lease.json" --local "127.0.0.1:$L"
wait_for "$D/main.log" "\"event\":\"proxy\".*\"remoteAddr\":\":$RP\""
wait_for "$D/events.log" '"event":"login".*"poolCount":1'
wait_for "$D/events.log" '"event":"work-conn"'
out=$(curl -sS "http://127.0.0.1:$RP/direct")
[ "$out" = "GET /direct host=127.0.0.1:$RP origin=None body=" ] || fail "through the relay: $out"
wait_for "$D/events.log" '"event":"req-work-conn".*"why":"refill"'

step "the gateway rewrites Host (and its own Origin) on every request of a connection"
out=$(curl -sS --cacert "$D/gateway-ca.pem" -H "Origin: https://127.0.0.1:$G" -H 'Transfer-Encoding: chunked' \
  -d hello "https://127.0.0.1:$G/one" --next --cacert "$D/gateway-ca.pem" -H 'Origin: https://evil.test' "https://127.0.0.1:$G/two")
[ "$out" = "POST /one host=127.0.0.1:8787 origin=http://127.0.0.1:8787 body=hello
GET /two host=127.0.0.1:8787 origin=https://evil.test body=" ] || fail "through the gateway: $out"

step "StartWorkConn naming another proxy, or carrying an error, is refused by the client"
faults '{"startWorkConn":"other-proxy"}'
curl -sS -m 20 "http://127.0.0.1:$RP/" >/dev/null 2>&1 && fail "a visitor was served through a foreign work connection"
wait_for "$D/main.log" '"event":"work-conn-refused".*"proxy":"desk-123456-other"'
faults '{"startWorkConn":"error"}'
curl -sS -m 20 "http://127.0.0.1:$RP/" >/dev/null 2>&1 && fail "a visitor was served through a refused work connection"
wait_for "$D/main.log" '"event":"work-conn-refused".*refused by the relay double'
admin DELETE /faults >/dev/null

step "a drop command on standard input ends every session"
echo drop >&"$relay_in"
wait_for "$D/main.log" '"event":"control-closed"'
wait_for "$D/events.log" '"event":"relay-dropped"'
stop_client main

step "login, proxy and size faults"
faults '{"rejectLogin":true}'
start_client rejected "${direct[@]}" --proxy p1 --remote-port 0
wait_for "$D/rejected.log" '"event":"login-failed".*rejected by the relay double'
stop_client rejected
admin DELETE /faults >/dev/null
start_client badtoken --server "127.0.0.1:$P" --server-name relay.test --ca "$D/relay-ca.pem" \
  --token another-token-of-16-bytes --local "127.0.0.1:$L" --proxy p1 --remote-port 0
wait_for "$D/badtoken.log" "\"event\":\"login-failed\".*token in login doesn't match"
stop_client badtoken
faults '{"rejectProxy":true}'
start_client noproxy "${direct[@]}" --proxy p2 --remote-port 0
wait_for "$D/noproxy.log" '"event":"proxy-rejected"'
stop_client noproxy
faults '{"rejectProxy":false,"oversizeAfterLogin":true}'
start_client oversize "${direct[@]}" --proxy p3 --remote-port 0
wait_for "$D/oversize.log" '"event":"control-closed".*exceeds 10240'
stop_client oversize
faults '{"oversizeAfterLogin":false,"keepAliveMs":200}'
start_client headbyte "${direct[@]}" --proxy p4 --remote-port 0 --custom-head-byte
wait_for "$D/headbyte.log" '"event":"proxy"'
wait_for "$D/events.log" '"event":"relay-tls".*"head":"custom-tls"'
wait_for "$D/events.log" '"event":"relay-session".*"keepAliveMs":200'
stop_client headbyte

step "certificate faults and a silent relay"
faults '{"keepAliveMs":0,"relayCert":"other-ca"}'
openssl s_client -connect "127.0.0.1:$P" -servername relay.test -CAfile "$D/relay-ca.pem" </dev/null >"$D/sclient.out" 2>&1 || true
grep -q 'Verify return code: 0 (ok)' "$D/sclient.out" && fail "a certificate of another authority verified"
start_client otherca "${direct[@]}" --proxy p5 --remote-port 0
wait_for "$D/otherca.log" '"event":"error".*unknown authority'
stop_client otherca
faults '{"relayCert":"wrong-name"}'
start_client wrongname "${direct[@]}" --proxy p6 --remote-port 0
wait_for "$D/wrongname.log" '"event":"error".*not relay.test'
stop_client wrongname
faults '{"relayCert":"","controlCert":"other-ca","gatewayCert":"wrong-name"}'
curl -sS -o /dev/null --cacert "$D/control-ca.pem" "https://127.0.0.1:$C/p2p/123456/" 2>/dev/null &&
  fail "the control service's certificate of another authority verified"
curl -sS -o /dev/null --cacert "$D/gateway-ca.pem" "https://127.0.0.1:$G/" 2>/dev/null &&
  fail "the gateway's certificate for another name verified"
faults '{"controlCert":"","gatewayCert":"","silent":true}'
start_client silent "${direct[@]}" --proxy p7 --remote-port 0
wait_for "$D/silent.log" '"event":"error".*tls:.*timeout'
wait_for "$D/events.log" '"event":"relay-silent"'
stop_client silent
faults '{"silent":false}'
printf 'o' >"/dev/tcp/127.0.0.1/$P"
wait_for "$D/events.log" '"event":"relay-refused".*first byte 0x6f'
[ "$(admin POST /faults '{"rejectlogin":true}')" = 400 ] || fail "a misspelt switch was accepted"

step "after release the gateway answers 502"
lease_id=$(json "$D/lease.json" leaseId)
"$bin/relay-refclient" control "${ctl[@]}" --payload \
  "{\"operation\":\"release\",\"leaseId\":\"$lease_id\",\"generation\":1,\"requestId\":\"$rid\"}" >"$D/release.json"
[ "$(json "$D/release.json" status)" = 200 ] || fail "release: $(cat "$D/release.json")"
[ "$(curl -sS --cacert "$D/gateway-ca.pem" -o /dev/null -w '%{http_code}' "https://127.0.0.1:$G/")" = 502 ] || fail "gateway after release"
[ "$(admin GET /log)" = 200 ] && python3 -c 'import json,sys; l=json.load(open(sys.argv[1]))
ops=[e.get("operation") for e in l if e["path"].endswith("/lease")]
assert ops==["acquire","acquire","release"], ops
assert [e["verified"] for e in l if e["path"].endswith("/lease")]==[True,False,True]' "$D/admin.out" || fail "request log"

step "the end of standard input ends the double"
exec {relay_in}>&-
wait_for "$D/events.log" '"event":"exit","cause":"stdin-closed"' 
echo "relay doubles: all checks passed"
