#!/usr/bin/env bash
# Builds what the example backtest needs (the library, the data tools, the example host and one
# Python module: the target qnbt_example, no test program or benchmark) and runs it.
# scripts/test.sh builds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
export TZ=Asia/Shanghai
BUILD_DIR="${BUILD_DIR:-build}"
. scripts/jobs.sh
mkdir -p "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja > "$BUILD_DIR/configure.log" || { cat "$BUILD_DIR/configure.log"; exit 1; }
grep 'qnbacktestpy' "$BUILD_DIR/configure.log" || true  # whether the Python module is built
cmake --build "$BUILD_DIR" -j"$BUILD_JOBS" --target qnbt_example
if [ -x examples/run.sh ]; then
  exec examples/run.sh "$BUILD_DIR"
fi
echo "libqnbacktest built; no backtest can run yet: the replay engine is not built."
