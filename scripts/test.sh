#!/usr/bin/env bash
# Configures, builds and runs every test. Extra arguments go to cmake at configure time,
# e.g. scripts/test.sh -DQNBT_SANITIZE=ON with BUILD_DIR=build-asan.
set -euo pipefail
cd "$(dirname "$0")/.."
export TZ=Asia/Shanghai
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
for f in scripts/test.d/*.sh; do
  [ -e "$f" ] && BUILD_DIR="$BUILD_DIR" bash "$f"
done
exit 0
