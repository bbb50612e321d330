#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, test and run qnbacktest.
# Runs as root; idempotent and quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake ninja-build pkg-config git tar gzip zstd unzip tzdata
  libboost-dev libboost-system-dev libboost-filesystem-dev
  libjsoncpp-dev libzstd-dev zlib1g-dev libmongoc-dev libbson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jre-headless maven
  clang libclang-rt-14-dev)

bash scripts/apt_install.sh "${APT_PACKAGES[@]}"

for f in scripts/setup.d/*.sh; do
  [ -e "$f" ] && bash "$f"
done
exit 0
