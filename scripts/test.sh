#!/usr/bin/env bash
# Configures, builds and runs every test. Extra arguments go to cmake at configure time,
# e.g. scripts/test.sh -DQNBT_SANITIZE=ON with BUILD_DIR=build-asan.
# Ends with one line per suite: what ran, what was skipped and why. Under CI=true nothing may be
# skipped for want of the module, an interpreter, the database server or recorded data.
set -euo pipefail
cd "$(dirname "$0")/.."
export TZ=Asia/Shanghai
BUILD_DIR="${BUILD_DIR:-build}"
. scripts/jobs.sh
mkdir -p "$BUILD_DIR"
configure_log="$BUILD_DIR/configure.log"
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" > "$configure_log" || { cat "$configure_log"; exit 1; }
# Whether (and for which interpreters) the Python module is built.
grep 'qnbacktestpy' "$configure_log" || true
cmake --build "$BUILD_DIR" -j"$BUILD_JOBS"

export QNBT_TEST_SUMMARY="$BUILD_DIR/test-summary.txt"
: > "$QNBT_TEST_SUMMARY"
status=0
ctest_log="$BUILD_DIR/Testing/Temporary/LastTest.log"
rm -f "$ctest_log"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$TEST_JOBS" || status=1
# GoogleTest cases: counts and skips from the programs' own output, which ctest keeps.
if [ -f "$ctest_log" ]; then
  awk -v failed="$status" '
    /^\[  PASSED  \] [0-9]+ tests?\.$/ { passed += $4 }
    /^\[  FAILED  \] [0-9]+ tests?, listed below:$/ { nfailed += $4 }
    /: Skipped$/ { getline why; next }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      name = $4; skipped++
      reasons = reasons (reasons == "" ? "" : "; ") name (why == "" ? "" : ": " why); why = ""
    }
    END {
      line = "ctest: " passed + 0 " cases passed, " nfailed + 0 " failed, " skipped + 0 " skipped"
      if (skipped) line = line " -- " reasons
      if (failed != 0) line = line " (FAILED)"
      print line
    }' "$ctest_log" >> "$QNBT_TEST_SUMMARY"
else
  echo "ctest: no test log (FAILED)" >> "$QNBT_TEST_SUMMARY"
fi
for f in scripts/test.d/*.sh; do
  [ -e "$f" ] || continue
  lines_before="$(wc -l < "$QNBT_TEST_SUMMARY")"
  rc=0
  BUILD_DIR="$BUILD_DIR" bash "$f" || rc=$?
  [ "$rc" = 0 ] || status=1
  # Suites that do not report themselves get a line of their status.
  if [ "$(wc -l < "$QNBT_TEST_SUMMARY")" = "$lines_before" ]; then
    name="$(basename "$f" .sh)"
    if [ "$rc" = 0 ]; then echo "$name: passed" >> "$QNBT_TEST_SUMMARY"; else echo "$name: FAILED (status $rc)" >> "$QNBT_TEST_SUMMARY"; fi
  fi
done
echo "---- test summary ($BUILD_DIR)"
cat "$QNBT_TEST_SUMMARY"
exit "$status"
