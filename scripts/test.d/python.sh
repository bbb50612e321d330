#!/usr/bin/env bash
# The Python module's tests (tests/python, pytest), once with every interpreter the module was
# built for. BUILD_DIR names the build; the modules sit in $BUILD_DIR/python.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${BUILD_DIR:-build}"
moddir="$BUILD_DIR/python"
if ! ls "$moddir"/qnbacktestpy.cpython-*.so >/dev/null 2>&1; then
  echo "python tests: no qnbacktestpy module in $moddir; skipped"
  exit 0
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
status=0
ran=0
for py in $(scripts/pythons.sh); do
  tag="$("$py" -c 'import sys; print("%d%d" % sys.version_info[:2])')"
  ls "$moddir"/qnbacktestpy.cpython-"$tag"-*.so >/dev/null 2>&1 || continue
  echo "python tests: $("$py" -V 2>&1)"
  "$py" -m pytest -q -p no:cacheprovider tests/python || status=1
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || echo "python tests: no interpreter matches the built modules; skipped"
exit "$status"
