#!/usr/bin/env python3
"""Generates the data writer's CSV column tables from messages.desc (run by the build).

    gen_csv.py --desc messages.desc --out <build>/generated/tools/datawriter/csv_fields.cpp

An unchanged file is left alone so the writer is not recompiled. Standard library only.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalogue_model  # noqa: E402
import emit_csv  # noqa: E402
from gen_catalogue import write_if_changed  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--desc", required=True, help="the catalogue description")
    parser.add_argument("--out", required=True, help="the generated table source")
    args = parser.parse_args(argv)
    try:
        text = emit_csv.emit_source(catalogue_model.load(args.desc))
    except (catalogue_model.CatalogueError, emit_csv.EmitError) as e:
        print("gen_csv: %s" % e, file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    write_if_changed(args.out, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
