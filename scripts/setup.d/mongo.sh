#!/usr/bin/env bash
# Fetches the in-memory MongoDB-compatible server (Maven Central) into .deps/mongo-server and
# compiles our launcher for it. The tests and the example backtest start it on 127.0.0.1.
# Idempotent and quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=tools/mongo-server
dest=.deps/mongo-server

missing=()
command -v javac >/dev/null 2>&1 || missing+=(openjdk-17-jdk-headless)
command -v mvn >/dev/null 2>&1 || missing+=(maven)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -f "$dest/lib/.complete" ] || [ "$src/pom.xml" -nt "$dest/lib/.complete" ]; then
  echo "setup: fetching mongo-java-server into $dest/lib"
  rm -rf "$dest/lib"
  log="$(mktemp)"
  if ! mvn -q -B -Dstyle.color=never -f "$src/pom.xml" dependency:copy-dependencies \
      -DoutputDirectory="$PWD/$dest/lib" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  touch "$dest/lib/.complete"
fi

if [ ! -f "$dest/classes/MongoServerLauncher.class" ] ||
   [ "$src/MongoServerLauncher.java" -nt "$dest/classes/MongoServerLauncher.class" ]; then
  mkdir -p "$dest/classes"
  javac -nowarn -cp "$dest/lib/*" -d "$dest/classes" "$src/MongoServerLauncher.java"
fi
