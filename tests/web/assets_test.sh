#!/usr/bin/env bash
# The embedded viewer files as curl meets them: every route's body equals its file in
# web/ (the page script: the build's bundle of web/viewer/) with the table's content type,
# the page carries the server version, the icon's own cache header is replaced, HEAD tells
# the GET head, other paths are 404.
set -uo pipefail
source "$(dirname "$0")/../lib/host.sh"
: "${LK_SOURCE:?LK_SOURCE names the source directory}"
web="$LK_SOURCE/web"

start_host a '{"port":0,"lan":false,"password":"secret123","fps":30}'
url="http://127.0.0.1:$a_port"

headers_once() {  # every security header exactly once in $1
  local h
  for h in cache-control x-content-type-options x-frame-options referrer-policy permissions-policy \
           content-security-policy; do
    [ "$(grep -ci "^$h:" <<<"$1")" = 1 ] || return 1
  done
}
header() { grep -i "^$1:" <<<"$2" | head -n1 | cut -d' ' -f2- | tr -d '\r'; }

# The page.
curl -s -D "$work/page.head" -o "$work/page.body" "$url/"
h=$(cat "$work/page.head")
check "page 200" grep -q '^HTTP/1.1 200' <<<"$h"
check "page content type" test "$(header content-type "$h")" = "text/html; charset=utf-8"
check "page security headers once" headers_once "$h"
check "no placeholder left" bash -c "! grep -q __LARKSPIRE_VERSION__ '$work/page.body'"
check "version three times" test "$(grep -o '0\.2\.18' "$work/page.body" | wc -l)" = 3
check "version in the title" grep -q '<title>Quorvel v0.2.18</title>' "$work/page.body"
check "page is the stored file with the version filled in" \
  cmp -s "$work/page.body" <(sed 's/__LARKSPIRE_VERSION__/0.2.18/g' "$web/index.html")
check "page length header" test "$(header content-length "$h")" = "$(stat -c %s "$work/page.body")"

# Every asset route: the file's bytes, its content type, the security headers once.
while read -r route file type; do
  type=${type//_/ }
  curl -s -D "$work/h" -o "$work/b" "$url$route"
  h=$(cat "$work/h")
  check "$route 200" grep -q '^HTTP/1.1 200' <<<"$h"
  check "$route content type" test "$(header content-type "$h")" = "$type"
  src="$web/$file"
  [ "$file" = app.js ] && src="$LK_BUILD/src/web/app.js"
  check "$route body is $file" cmp -s "$work/b" "$src"
  check "$route headers once" headers_once "$h"
  check "$route no-store" test "$(header cache-control "$h")" = "no-store"
done <<'TABLE'
/app.js app.js text/javascript;_charset=utf-8
/style.css style.css text/css;_charset=utf-8
/app-icon.png app-icon.png image/png
/clipboard.js clipboard.js text/javascript;_charset=utf-8
/viewer-tools.css viewer-tools.css text/css;_charset=utf-8
/media-metrics.js media-metrics.js text/javascript;_charset=utf-8
/rtc-metrics.js rtc-metrics.js text/javascript;_charset=utf-8
/webxr.js webxr.js text/javascript;_charset=utf-8
/vendor/three.module.js vendor/three.module.js text/javascript;_charset=utf-8
/xr-launcher.js xr-launcher.js text/javascript;_charset=utf-8
/xr-core.js xr-core.js text/javascript;_charset=utf-8
/xr-display.js xr-display.js text/javascript;_charset=utf-8
TABLE

three=$(curl -s "$url/vendor/three.module.js" | sha256sum | cut -d' ' -f1)
check "three.js r160 digest" test "$three" = 76dea8151bc9352aef3528b4262e249b2604f62543828328db978d060d61a495
# PNG signature, IHDR 128 x 128, 8 bits, colour type 6 (RGBA).
ihdr=$(curl -s "$url/app-icon.png" | head -c 26 | od -An -tx1 | tr -d ' \n')
check "icon is a 128x128 RGBA PNG" test "$ihdr" = 89504e470d0a1a0a0000000d4948445200000080000000800806

# HEAD: the GET head, no body.
curl -s -D "$work/get.head" -o /dev/null "$url/"
curl -s -I "$url/" >"$work/head.head"
strip() { grep -vi '^date:' "$1" | tr -d '\r'; }
check "HEAD / has the GET headers" cmp -s <(strip "$work/get.head") <(strip "$work/head.head")
check "HEAD / sends no body" test "$(curl -sI -o /dev/null -w '%{size_download}' "$url/")" = 0

for path in /index.html /favicon.ico /vendor/ /vendor /app.js/ /api/nothing; do
  r=$(curl -si "$url$path")
  check "$path 404" grep -q '^HTTP/1.1 404' <<<"$r"
  check "$path error text" grep -q '^{"error":"未找到"}$' <<<"$r"
done
r=$(curl -si -X POST "$url/app.js")
check "POST /app.js is not the script" grep -q '^HTTP/1.1 405' <<<"$r"

stop_hosts
finish
