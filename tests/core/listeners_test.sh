#!/usr/bin/env bash
# The local listeners as a browser or a reviewer meets them: curl on HTTP, openssl on
# HTTPS, ss for the bound addresses, and HTTPS giving way when 8443 is taken.
set -uo pipefail
source "$(dirname "$0")/../lib/host.sh"

start_host a '{"port":0,"lan":false,"password":"secret123","fps":30}'
P=$a_port
url="http://127.0.0.1:$P"

listeners=$(ss -Hltnp | grep "pid=$a_pid," | awk '{print $4}')
check "two listeners" test "$(wc -l <<<"$listeners")" -eq 2
check "only loopback listeners" bash -c "! grep -qv '^127\.0\.0\.1:' <<<'$listeners'"

headers_once() {  # every security header exactly once in $1
  local h
  for h in cache-control x-content-type-options x-frame-options referrer-policy permissions-policy \
           content-security-policy; do
    [ "$(grep -ci "^$h:" <<<"$1")" = 1 ] || return 1
  done
}
r=$(curl -si -H "Host: LOCALHOST:$P" "$url/")
check "page 200" grep -q '^HTTP/1.1 200' <<<"$r"
check "page headers once" headers_once "$r"
check "cache-control no-store" grep -qi '^cache-control: no-store' <<<"$r"

r=$(curl -si -H "Host: example.com:$P" "$url/")
check "foreign host 403" grep -q '^HTTP/1.1 403' <<<"$r"
check "foreign host text" grep -q '{"error":"仅允许使用 App 中显示的本机或内网地址"}' <<<"$r"
check "refusal headers once" headers_once "$r"

r=$(curl -si -H "Host: localhost" "$url/")
check "host without port 403" grep -q '^HTTP/1.1 403' <<<"$r"

r=$(curl -si -X POST "$url/app.js")
check "POST asset 405" grep -q '^HTTP/1.1 405' <<<"$r"
check "405 empty" grep -qi '^content-length: 0' <<<"$r"
check "405 headers once" headers_once "$r"

r=$(curl -si "$url/nope")
check "unknown path 404" grep -q '^HTTP/1.1 404' <<<"$r"
check "404 text" grep -q '{"error":"未找到"}' <<<"$r"

r=$(curl -si -I "$url/")
check "HEAD 200" grep -q '^HTTP/1.1 200' <<<"$r"
check "HEAD tells the length" grep -qi '^content-length: [1-9]' <<<"$r"

r=$(curl -s --max-time 20 -D - -o /dev/null "$url/" "$url/nope" -H "Host: 127.0.0.1:$P")
check "keep-alive serves two requests" test "$(grep -c '^HTTP/1.1' <<<"$r")" = 2

tls() { openssl s_client -connect 127.0.0.1:8443 -servername localhost "$@" </dev/null 2>/dev/null; }
check "TLS 1.2 handshake" bash -c "openssl s_client -connect 127.0.0.1:8443 -tls1_2 </dev/null 2>/dev/null | grep -q 'BEGIN CERTIFICATE'"
check "TLS 1.3 handshake" bash -c "openssl s_client -connect 127.0.0.1:8443 -tls1_3 </dev/null 2>/dev/null | grep -q 'BEGIN CERTIFICATE'"
check "TLS 1.1 refused" bash -c "! openssl s_client -connect 127.0.0.1:8443 -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' </dev/null 2>/dev/null | grep -q 'BEGIN CERTIFICATE'"
san=$(tls | openssl x509 -noout -ext subjectAltName 2>/dev/null | tail -n1 | sed 's/^ *//')
check "SAN starts with localhost and loopback" grep -q '^DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1' <<<"$san"
check "subject CN" bash -c "openssl s_client -connect 127.0.0.1:8443 </dev/null 2>/dev/null | openssl x509 -noout -subject | grep -q 'CN *= *Larkspire'"
r=$(curl -sik -H "Host: 127.0.0.1:8443" https://127.0.0.1:8443/)
check "page over HTTPS" grep -q '^HTTP/1.1 200' <<<"$r"
key1=$(tls | openssl x509 -noout -pubkey)

# A second host finds 8443 taken: it starts without HTTPS and says so once.
start_host b '{"port":0,"lan":false,"password":"secret123","fps":30}'
check "second host says HTTPS is off" test "$(grep -c '^Larkspire HTTPS: 无法监听端口 8443（可能被占用），已停用内置 HTTPS：' "$work/b.err")" = 1
check "second host tlsPort 0" grep -q '"running":true,"tlsPort":0}' <<<"$(status_of b)"

kill "$a_pid"; wait "$a_pid"; rc=$?
check "SIGTERM stops with status 0" test "$rc" = 0
check "stopped status" grep -q '{"connected":false,"running":false}' <<<"$(status_of a)"
stop_hosts
start_host c '{"port":0,"lan":false,"password":"secret123","fps":30}'
check "a new start makes a new key" test "$(tls | openssl x509 -noout -pubkey)" != "$key1"
finish
