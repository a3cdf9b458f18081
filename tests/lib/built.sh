# need_built BUILD_DIR FILE:TARGET...: exits 1, naming what to build, unless every FILE
# (a path under BUILD_DIR) is there. A test run before its programs exist (after
# scripts/run, which builds only the application) then says so instead of failing on a
# missing program somewhere inside.
need_built() {
  local build=$1 missing=() targets=() pair; shift
  for pair in "$@"; do
    [ -e "$build/${pair%%:*}" ] && continue
    missing+=("$build/${pair%%:*}")
    targets+=("${pair#*:}")
  done
  ((${#missing[@]})) || return 0
  echo "not built: ${missing[*]}" >&2
  echo "Build first: scripts/test (builds everything and runs every suite)," \
    "or cmake --build $build --target ${targets[*]}" >&2
  exit 1
}
