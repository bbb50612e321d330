#!/usr/bin/env bash
# Compares builds of several commits on one benchmark: builds each commit alike in a directory of
# its own (RelWithDebInfo, benchmarks on, Python off), with the benchmark sources (bench/) of one
# commit in all of them, then runs every build once a round, each run pinned to one core: all at
# once on cores of their own when --cores gives one per build (the machine's drift then moves them
# alike), else one after the other; the order is reversed and the cores rotated every round. It
# prints per measurement the minimum over the rounds of each build and its ratio to the first's.
#
#   bench/paired.sh [options] COMMIT... [-- BENCH-ARGS...]
#
#   --bench-from=COMMIT  whose bench/ every build uses (default: the last commit given), so that
#                        commits from before a benchmark existed run it too
#   --target=NAME        the benchmark program (default universe_bench)
#   --rounds=N           rounds (default 5)
#   --cores=LIST         cores to pin to, e.g. 6,7 (default 6): with one per build the builds of
#                        a round run at once
#   --work=DIR           builds, data and outputs (default /tmp/qnbt-paired)
#   --jobs=N             build jobs (default 3)
#   BENCH-ARGS           given to each run (default for universe_bench: the viewers alone of the
#                        tick-by-tick universe, --tables=stocks --symbols=16,1024 --layouts=tar
#                        --variants=viewers,interleaved --reps=1); a --data-dir in WORK is added
#                        so that every run reads the same files
#
# Example: the viewers alone, this branch against two earlier commits, 7 rounds:
#   bench/paired.sh --rounds=7 f4af5e9 089071f HEAD
# The figures are the benchmark's own minima (a replay's also without its Init, "run"); each
# output is kept in WORK/out.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
target=universe_bench
rounds=5
cores=6
work=/tmp/qnbt-paired
jobs=3
benchFrom=
commits=()
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bench-from=*) benchFrom="${1#*=}" ;;
    --target=*) target="${1#*=}" ;;
    --rounds=*) rounds="${1#*=}" ;;
    --cores=*) cores="${1#*=}" ;;
    --work=*) work="${1#*=}" ;;
    --jobs=*) jobs="${1#*=}" ;;
    --) shift; args=("$@"); break ;;
    -*) sed -n '2,25p' "$0"; exit 2 ;;
    *) commits+=("$1") ;;
  esac
  shift
done
[ ${#commits[@]} -ge 1 ] || { sed -n '2,25p' "$0"; exit 2; }
if [ ${#args[@]} -eq 0 ] && [ "$target" = universe_bench ]; then
  args=(--tables=stocks --symbols=16,1024 --layouts=tar --variants=viewers,interleaved --reps=1)
fi
[ -n "$benchFrom" ] || benchFrom="${commits[${#commits[@]}-1]}"
IFS=, read -r -a coreList <<< "$cores"
mkdir -p "$work/out" "$work/data"
started=$(date +%s)

# Builds: WORK/build-<sha>, from the commit's tree with bench/ of --bench-from.
benchSha="$(git -C "$repo" rev-parse --short=12 "$benchFrom^{commit}")"
shas=()
for c in "${commits[@]}"; do
  sha="$(git -C "$repo" rev-parse --short=12 "$c^{commit}")"
  shas+=("$sha")
  dir="$work/build-$sha"
  stamp="$dir/.built-with-bench-$benchSha"
  if [ -x "$dir/bench/$target" ] && [ -e "$stamp" ]; then continue; fi
  echo "building $c ($sha) with bench/ of $benchFrom ($benchSha) ..." >&2
  rm -rf "$work/src-$sha"
  mkdir -p "$work/src-$sha" "$dir"
  git -C "$repo" archive "$sha" | tar -x -C "$work/src-$sha"
  rm -rf "$work/src-$sha/bench"
  git -C "$repo" archive "$benchSha" bench | tar -x -C "$work/src-$sha"
  # The local database server the benchmarks start (not in git).
  [ -d "$repo/.deps" ] && ln -s "$repo/.deps" "$work/src-$sha/.deps"
  cmake -S "$work/src-$sha" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNBT_BUILD_BENCH=ON \
    -DQNBT_BUILD_PYTHON=OFF > "$dir/configure.log" 2>&1 || { tail -20 "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" --target "$target" > "$dir/build.log" 2>&1 || { tail -30 "$dir/build.log"; exit 1; }
  rm -f "$dir"/.built-with-bench-*
  touch "$stamp"
done
built=$(date +%s)

# The data files, written once before the rounds read them (universe_bench measures nothing with
# an empty --variants).
if [ "$target" = universe_bench ]; then
  echo "writing the data ..." >&2
  TZ=Asia/Shanghai "$work/build-${shas[0]}/bench/$target" "${args[@]}" --variants= --data-dir="$work/data" \
    > /dev/null 2> "$work/out/data.err" || { tail -5 "$work/out/data.err"; exit 1; }
fi
prepared=$(date +%s)

# Rounds: every build once per round, pinned; odd rounds in the given order, even ones reversed.
n=${#shas[@]}
together=0
[ ${#coreList[@]} -ge "$n" ] && together=1
runOne() {  # build index, round, core
  local sha=${shas[$1]}
  echo "round $2: $sha on core $3" >&2
  TZ=Asia/Shanghai taskset -c "$3" "$work/build-$sha/bench/$target" "${args[@]}" --data-dir="$work/data" \
    > "$work/out/$sha.$2.txt" 2> "$work/out/$sha.$2.err" || { tail -5 "$work/out/$sha.$2.err"; return 1; }
}
for ((r = 1; r <= rounds; r++)); do
  pids=()
  for ((k = 0; k < n; k++)); do
    i=$k
    [ $((r % 2)) = 0 ] && i=$((n - 1 - k))
    core=${coreList[$(((i + r) % ${#coreList[@]}))]}
    if [ $together = 1 ]; then
      runOne "$i" "$r" "$core" &
      pids+=($!)
    else
      runOne "$i" "$r" "$core"
    fi
  done
  for p in "${pids[@]}"; do wait "$p"; done
done
finished=$(date +%s)

# The table rows of universe_bench ("symbols data measured min median ..." under a layout line):
# per row, each build's minimum over the rounds and its ratio to the first build's.
for sha in "${shas[@]}"; do
  for ((r = 1; r <= rounds; r++)); do
    awk -v b="$sha" '
      / layout$/ { section = $0; sub(/ layout$/, "", section); next }
      section != "" && /^[0-9]/ {
        what = substr($0, 18, 12); gsub(/ +$/, "", what)
        density = substr($0, 10, 7); gsub(/ +$/, "", density)
        printf "%s\t%s %s %s %s\t%s\n", b, section, substr($0, 1, 8) + 0, density, what, substr($0, 31, 12) + 0
        # The replays print their run without Init as well ("run min").
        if (length($0) >= 86) printf "%s\t%s %s %s %s run\t%s\n", b, section, substr($0, 1, 8) + 0, density, what, substr($0, 76, 11) + 0
        next
      }
      !/^[0-9]/ && !/^symbols/ { if ($0 == "" || $0 ~ /^Targets|^Tick-by-tick targets/) section = "" }
    ' "$work/out/$sha.$r.txt"
  done
done | awk -F'\t' -v order="${shas[*]}" '
  BEGIN { nb = split(order, builds, " ") }
  {
    k = $1 SUBSEP $2
    if (!($2 in seen)) { seen[$2] = 1; rows[++nr] = $2 }
    if (!(k in best) || $3 < best[k]) best[k] = $3
  }
  END {
    printf "%-40s", "CPU ns per record, min over the rounds"
    for (j = 1; j <= nb; j++) printf " %14s", builds[j]
    for (j = 2; j <= nb; j++) printf " %8s", "/" substr(builds[1], 1, 7)
    printf "\n"
    for (i = 1; i <= nr; i++) {
      printf "%-40s", rows[i]
      for (j = 1; j <= nb; j++) printf " %14.1f", best[builds[j] SUBSEP rows[i]]
      for (j = 2; j <= nb; j++) printf " %8.3f", best[builds[j] SUBSEP rows[i]] / best[builds[1] SUBSEP rows[i]]
      printf "\n"
    }
  }'
echo "builds $((built - started)) s, data $((prepared - built)) s, $rounds round(s) of ${#shas[@]} build(s)" \
  "$((finished - prepared)) s ($([ $together = 1 ] && echo at once || echo in turn))" >&2
