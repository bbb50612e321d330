#!/usr/bin/env bash
# The Python module's tests (tests/python, pytest), once with every interpreter the module was
# built for. BUILD_DIR names the build; the modules sit in $BUILD_DIR/python.
# Under CI=true a missing module or interpreter fails instead of skipping, and so does a missing
# database server inside the tests (tests/python/conftest.py). With QNBT_TEST_SUMMARY set, one
# line per interpreter saying what ran and what was skipped is appended to that file.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${BUILD_DIR:-build}"
moddir="$BUILD_DIR/python"
strict=0
[ "${CI:-}" = true ] && strict=1

summary() {
  echo "python tests: $*"
  [ -z "${QNBT_TEST_SUMMARY:-}" ] || echo "python tests: $*" >> "$QNBT_TEST_SUMMARY"
}
nothing_to_run() {  # nothing_to_run REASON
  if [ "$strict" = 1 ]; then
    summary "FAILED: $1 (CI=true: the Python tests must run)"
    exit 1
  fi
  summary "skipped: $1"
  exit 0
}

if ! ls "$moddir"/qnbacktestpy.cpython-*.so >/dev/null 2>&1; then
  nothing_to_run "no qnbacktestpy module in $moddir (see the configure line about qnbacktestpy)"
fi
export TZ=Asia/Shanghai
PYTHONPATH="$(cd "$moddir" && pwd)"
QNBT_BINARY_DIR="$(cd "$BUILD_DIR" && pwd)"
QNBT_SOURCE_DIR="$PWD"
export PYTHONPATH QNBT_BINARY_DIR QNBT_SOURCE_DIR
if grep -q '^QNBT_SANITIZE:BOOL=ON' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
  # The interpreter itself is not instrumented: the sanitizer runtimes must be loaded first.
  # Leak reports would list the interpreter's own allocations, so only errors count.
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  export LD_PRELOAD ASAN_OPTIONS=detect_leaks=0
fi

# The interpreters the build was configured for, else those scripts/pythons.sh lists.
pythons="$(sed -n 's/^QNBT_PYTHONS:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null | tr ';' ' ')"
[ -n "$pythons" ] || pythons="$(bash scripts/pythons.sh)"
status=0
ran=0
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for py in $pythons; do
  [ -x "$py" ] || continue
  tag="$("$py" -c 'import sys; print("%d%d" % sys.version_info[:2])')"
  ls "$moddir"/qnbacktestpy.cpython-"$tag"-*.so >/dev/null 2>&1 || continue
  version="$("$py" -V 2>&1)"
  echo "python tests: $version ($py)"
  rc=0
  "$py" -m pytest -q -rs -p no:cacheprovider tests/python 2>&1 | tee "$out" || rc=$?
  [ "$rc" = 0 ] || status=1
  ran=$((ran + 1))
  # pytest's last line counts the outcomes; -rs listed each skip as "SKIPPED [n] where: reason".
  counts="$(tail -n 1 "$out" | sed -e 's/^=* *//' -e 's/ in [0-9.]*s.*$//')"
  reasons="$(sed -n 's/^SKIPPED \[[0-9]*\] [^:]*:[0-9]*: //p' "$out" | sort | uniq -c |
             sed -e 's/^ *1 //' -e 's/^ *\([0-9]*\) \(.*\)$/\2 (x\1)/' | paste -sd ';' | sed 's/;/; /g')"
  summary "$version: ${counts:-no result (status $rc)}${reasons:+ -- skipped: $reasons}"
done
[ "$ran" -gt 0 ] || nothing_to_run "no interpreter of the build ($pythons) matches the modules in $moddir"
exit "$status"
