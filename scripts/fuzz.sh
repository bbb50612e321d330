#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (build directory FUZZ_BUILD_DIR, default build-fuzz), writes each target's seed corpus (the
# committed texts of fuzz/seeds and data files from the test-data writer) and runs each target
# for FUZZ_RUNS inputs (default 20000); the whole-engine replay target, whose every input is a
# replay, runs REPLAY_FUZZ_RUNS inputs (default 300) within REPLAY_FUZZ_SECONDS (default 90).
# Any crash, leak or sanitizer report fails the script.
# Without clang's fuzzer runtime it says so and does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
RUNS="${FUZZ_RUNS:-20000}"
TARGETS=(gz_viewer zstd_viewer tar_reader contract_code time_text config msg_dump replay)
REPLAY_RUNS="${REPLAY_FUZZ_RUNS:-300}"
REPLAY_SECONDS="${REPLAY_FUZZ_SECONDS:-90}"

probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "fuzz: clang with its fuzzer runtime not found (apt: clang libclang-rt-14-dev)"
  # In CI a missing fuzzer must not pass as a skip.
  [ "${CI:-}" = true ] && exit 1
  exit 0
fi

export TZ=Asia/Shanghai
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DQNBT_FUZZ=ON -DQNBT_SANITIZE=ON \
  -DQNBT_BUILD_TESTS=OFF -DQNBT_BUILD_BENCH=OFF -DQNBT_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD_DIR" ${FUZZ_JOBS:+-j"$FUZZ_JOBS"} --target qnbt-datawriter qnbt_mongo_load "${TARGETS[@]/#/fuzz_}"

# Seed corpora: fresh every time, so that a run starts from the same inputs.
corpus="$BUILD_DIR/fuzz-corpus"
rm -rf "$corpus"
for t in "${TARGETS[@]}"; do
  mkdir -p "$corpus/$t"
  if [ -d "fuzz/seeds/$t" ]; then cp fuzz/seeds/"$t"/* "$corpus/$t/"; fi
done
dw="$BUILD_DIR/tools/datawriter/qnbt-datawriter"
raw="$probe/records.bin"
"$dw" synth --count 40 --symbol 1001 > "$raw"
"$dw" gzip --out "$corpus/gz_viewer/day.gz" --in "$raw" >/dev/null
"$dw" gzip --out "$corpus/gz_viewer/cut.gz" --in "$raw" --truncate 9 >/dev/null
"$dw" zstd --out "$corpus/zstd_viewer/day.zst" --in "$raw" >/dev/null
"$dw" zstd --out "$corpus/zstd_viewer/cut.zst" --in "$raw" --truncate 9 >/dev/null
n=0
for damage in "" "--bad-checksum 03" "--end 0" "--duplicate 02"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  tar="$("$dw" tar-month --data-path "$probe/tar$n" --table snapshot --symid 1001 --month 202401 \
    02="$raw" 03="$raw" $damage)"
  cp "$tar" "$corpus/tar_reader/month$n.tar"
done
# The replay target's input only steers a generator: a few seeds of each size.
for n in 1 2 3 4 5 6 7 8; do printf "%0$((n * 8))d" $((n * 7919)) > "$corpus/replay/seed$n"; done
for mtype in 5 65536 65537 65538 65539 65540 300 308 309 310 311 65550 813 955 1026; do
  "$dw" synth --count 1 --mtype "$mtype" --body-size 700 > "$corpus/msg_dump/$mtype.bin"
done

status=0
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
for t in "${TARGETS[@]}"; do
  log="$BUILD_DIR/fuzz_$t.log"
  rm -f "$BUILD_DIR/fuzz_$t-"*
  # The engine logs every refusal: the output goes to a file, shown when the target fails.
  limits=(-runs="$RUNS")
  [ "$t" = replay ] && limits=(-runs="$REPLAY_RUNS" -max_total_time="$REPLAY_SECONDS")
  if "$BUILD_DIR/fuzz/fuzz_$t" "${limits[@]}" -timeout=20 -seed=1 \
      -artifact_prefix="$BUILD_DIR/fuzz_$t-" "$corpus/$t" >"$log" 2>&1; then
    echo "fuzz: $t passed ${limits[*]}"
  else
    echo "fuzz: $t FAILED; the end of $log:"
    tail -n 60 "$log"
    status=1
  fi
done
exit "$status"
