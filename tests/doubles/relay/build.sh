#!/usr/bin/env bash
# Builds the relay doubles offline from Debian's Go and Go libraries (no module proxy):
#   build.sh OUT_DIR          relay-double and relay-refclient into OUT_DIR
#   build.sh --test OUT_DIR   the Go unit tests of the doubles
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
test_mode=0
if [ "${1:-}" = "--test" ]; then test_mode=1; shift; fi
out=${1:?usage: build.sh [--test] OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
export GO111MODULE=off GOPROXY=off GOFLAGS=-trimpath GOTOOLCHAIN=local
export GOPATH="$here/go:/usr/share/gocode" GOCACHE="$out/go-cache" GOTMPDIR=""
if ((test_mode)); then
  exec go test -count=1 relaydouble/...
fi
go build -o "$out/relay-double" relaydouble/cmd/relay-double
go build -o "$out/relay-refclient" relaydouble/cmd/relay-refclient
