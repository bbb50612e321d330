#!/usr/bin/env bash
# Prints the interpreters the Python module is built and tested for, one path a line: every
# CPython 3.8-3.13 that pyenv keeps ($PYENV_ROOT, default ~/.pyenv), one per minor version; on a
# machine without any, the virtual environment that scripts/setup.sh
# makes from the system's python3 in .deps/python.
# With --pyenv, only the pyenv interpreters (nothing when there are none).
root="${PYENV_ROOT:-$HOME/.pyenv}"
found=0
for minor in 8 9 10 11 12 13; do
  for d in "$root"/versions/3.$minor.*; do
    [ -x "$d/bin/python3" ] || continue
    case "$(basename "$d")" in *[!0-9.]*) continue ;; esac
    echo "$d/bin/python3"
    found=1
    break
  done
done
[ "$found" = 1 ] || [ "${1:-}" = --pyenv ] || {
  venv="$(cd "$(dirname "$0")/.." && pwd)/.deps/python/bin/python3"
  [ -x "$venv" ] && echo "$venv"
}
exit 0
