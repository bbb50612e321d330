#!/usr/bin/env bash
# Python for the module and its tests: pybind11 2.13.x and pytest in every interpreter that
# scripts/pythons.sh lists. On a machine without pyenv interpreters, first installs Debian's
# python3-dev and python3-venv and makes a virtual environment from the system's python3
# (/usr/bin/python3; QNBT_SYSTEM_PYTHON names another) in .deps/python, which scripts/pythons.sh
# then lists. Idempotent and quiet when all is there.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -z "$(bash scripts/pythons.sh --pyenv)" ]; then
  bash scripts/apt_install.sh python3-dev python3-venv
  if [ ! -x .deps/python/bin/python3 ]; then
    system_python="${QNBT_SYSTEM_PYTHON:-/usr/bin/python3}"
    echo "setup: no pyenv interpreter; making a virtual environment of $("$system_python" -V 2>&1) in .deps/python"
    mkdir -p .deps
    "$system_python" -m venv .deps/python
  fi
fi

for py in $(bash scripts/pythons.sh); do
  if ! "$py" -c 'import pybind11, pytest, sys; sys.exit(0 if pybind11.__version__.startswith("2.13.") else 1)' 2>/dev/null; then
    echo "setup: installing pybind11 2.13.x and pytest for $py"
    "$py" -m pip install -q --disable-pip-version-check --root-user-action=ignore "pybind11>=2.13,<2.14" pytest
  fi
done
