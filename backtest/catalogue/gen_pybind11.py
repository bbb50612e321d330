#!/usr/bin/env python3
"""Generates the Python module's message classes from messages.desc (run by the build).

    gen_pybind11.py --desc messages.desc --out <build>/generated/backtest/pybind11/qn_messages_python.cpp

An unchanged file is left alone so the modules are not recompiled. Standard library only.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalogue_model  # noqa: E402
import emit_pybind11  # noqa: E402
from gen_catalogue import write_if_changed  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--desc", required=True, help="the catalogue description")
    parser.add_argument("--out", required=True, help="the generated binding source")
    args = parser.parse_args(argv)
    try:
        catalogue = catalogue_model.load(args.desc)
        text = emit_pybind11.emit_source(catalogue)
    except (catalogue_model.CatalogueError, emit_pybind11.EmitError) as e:
        print("gen_pybind11: %s" % e, file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    write_if_changed(args.out, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
