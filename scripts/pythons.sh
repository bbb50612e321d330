#!/usr/bin/env bash
# Prints the interpreter paths of every CPython 3.8-3.13 that pyenv keeps on this machine.
root="${PYENV_ROOT:-$HOME/.pyenv}"
for minor in 8 9 10 11 12 13; do
  for d in "$root"/versions/3.$minor.*; do
    [ -x "$d/bin/python3" ] || continue
    case "$(basename "$d")" in *[!0-9.]*) continue ;; esac
    echo "$d/bin/python3"
    break
  done
done
