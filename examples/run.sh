#!/usr/bin/env bash
# The example backtest: writes three days of CFFEX IF2101 quotes (the recorded ticks of
# $QNBT_REALDATA/futures_ticks when that folder exists, synthetic ticks otherwise; QNBT_REALDATA
# defaults to shared/realdata beside the checkout, and with QNBT_REQUIRE_REALDATA=1 or CI=true
# missing ticks end the run with an error) as gzip day
# files, starts the in-memory MongoDB server, loads the example's reference data, runs the
# example host and then the example Python strategy (examples/strategy.py, when the build made a
# qnbacktestpy module) on the same data, and shows the report files of each run.
# Usage: examples/run.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD_DIR="$(cd "${1:?usage: examples/run.sh BUILD_DIR}" && pwd)"
export TZ=Asia/Shanghai

HOST="$BUILD_DIR/examples/qnbt_example_host"
TICKS="$BUILD_DIR/examples/qnbt_example_ticks"
WRITER="$BUILD_DIR/tools/datawriter/qnbt-datawriter"
LOADER="$BUILD_DIR/tools/qnbt_mongo_load"
for tool in "$HOST" "$TICKS" "$WRITER" "$LOADER"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (cmake --build $BUILD_DIR)" >&2; exit 1; }
done
DEPS="$ROOT/.deps/mongo-server"
[ -f "$DEPS/classes/MongoServerLauncher.class" ] || { echo "the MongoDB test server is not installed: run scripts/setup.sh" >&2; exit 1; }

WORK="$BUILD_DIR/example"
rm -rf "$WORK"
mkdir -p "$WORK/data" "$WORK/out" "$WORK/out-python"
REFDATA="$ROOT/examples/refdata"
# Recorded data: the folder QNBT_REALDATA names, else shared/realdata beside this checkout.
REAL="${QNBT_REALDATA:-$ROOT/../shared/realdata}/futures_ticks"

# 1. Market data: one gzip day file per trading day at <data>/<year>/<month><day>/<symbol>.gz.
SYMID=1101
for day in 20210104 20210105 20210106; do
  raw="$WORK/data/$day.raw"
  csv="$REAL/CFFEX.IF.HOT_tick_${day}.decoded.csv.zst"
  if [ -r "$csv" ]; then
    echo "market data $day: recorded CFFEX IF2101 ticks from $csv"
    zstd -q -dc "$csv" | "$TICKS" csv --symid $SYMID --code IF2101 --exp 202101 --mkt CFFEX > "$raw"
  elif [ "${QNBT_REQUIRE_REALDATA:-}" = 1 ] || [ "${CI:-}" = true ]; then
    echo "recorded ticks missing: $csv (set QNBT_REALDATA to the folder of recordings)" >&2
    exit 1
  else
    echo "market data $day: synthetic IF2101 ticks (no recorded data at $REAL)"
    "$TICKS" synth --symid $SYMID --code IF2101 --exp 202101 --mkt CFFEX --date $day > "$raw"
  fi
  "$WRITER" gzip-day --template "$WORK/data/{year}/{month}{day}/{symbol}.gz" --date $day \
    --symid $SYMID --symbol FUT_CFFEX_IF --in "$raw" >/dev/null
  rm -f "$raw"
done

# 2. The reference-data database: an in-memory MongoDB-compatible server on a free port. It
# stops when its standard input closes; the trap closes it however this script ends.
coproc MONGO { exec java -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 \
  -cp "$DEPS/lib/*:$DEPS/classes" MongoServerLauncher 0; }
MONGO_IN=${MONGO[1]}
# bash unsets MONGO_PID when the server ends, so keep its own copy for the trap.
SERVER_PID=$MONGO_PID
stop_mongo() {
  { exec {MONGO_IN}>&-; } 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$SERVER_PID" 2>/dev/null || return 0; sleep 0.1; done
  kill "$SERVER_PID" 2>/dev/null || true
}
trap stop_mongo EXIT
read -r -t 60 line <&"${MONGO[0]}" || { echo "the MongoDB server did not start" >&2; exit 1; }
case "$line" in
  listening\ *) URI="mongodb://${line#listening }" ;;
  *) echo "unexpected output of the MongoDB server: $line" >&2; exit 1 ;;
esac
echo "reference data: $URI/qnbt_example"
for pair in trading_calendar:calendar trading_session:sessions product_info:products main_contract:maincontract; do
  "$LOADER" --drop "$URI" qnbt_example "${pair%%:*}" "$REFDATA/${pair#*:}.json" >/dev/null
done

# 3. The configurations (one per run, each with its own report directory) and the runs.
config() {  # config OUT_DIR FILE
  sed -e "s|@REFDATA_DIR@|$REFDATA|g" -e "s|@MONGO_URI@|$URI|g" -e "s|@OUT_DIR@|$1|g" \
      -e "s|@DATA_DIR@|$WORK/data|g" "$ROOT/examples/config.json.in" > "$2"
  echo "configuration: $2"
}
reports() {  # reports OUT_DIR
  echo "---- report files in $1"
  local f path
  for f in orders fills perf; do
    path="$1/$f.csv"
    if [ ! -f "$path" ]; then
      echo "== $f.csv: not written"
    elif [ "$f" = perf ] && [ ! -s "$path" ]; then
      echo "== $f.csv: empty (it gets one line per finished algo parent order; the example sends none)"
    else
      echo "== $f.csv ($(wc -l < "$path") lines)"
      head -n 20 "$path"
    fi
  done
}

config "$WORK/out" "$WORK/config.json"
echo "---- qnbt_example_host $WORK/config.json"
"$HOST" "$WORK/config.json"
reports "$WORK/out"

# The Python strategy runs on an interpreter the build made a module for: the default python3
# when there is one for it, else the first of the build's interpreters that has one.
python_with_module() {
  local py suffix
  for py in python3 $(sed -n 's/^QNBT_PYTHONS:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null | tr ';' ' '); do
    command -v "$py" >/dev/null 2>&1 || continue
    suffix="$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX") or "")' 2>/dev/null)" || continue
    if [ -n "$suffix" ] && [ -f "$BUILD_DIR/python/qnbacktestpy$suffix" ]; then
      echo "$py"
      return 0
    fi
  done
  return 1
}
if PY="$(python_with_module)"; then
  config "$WORK/out-python" "$WORK/config-python.json"
  echo "---- $PY examples/strategy.py $WORK/config-python.json ($("$PY" -V 2>&1))"
  PYTHONPATH="$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" "$PY" "$ROOT/examples/strategy.py" "$WORK/config-python.json"
  reports "$WORK/out-python"
else
  echo "---- no qnbacktestpy module in $BUILD_DIR/python for any interpreter: the Python strategy is skipped"
fi
