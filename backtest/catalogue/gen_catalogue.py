#!/usr/bin/env python3
"""Generates the message catalogue's C++ sources from messages.desc (run by the build).

    gen_catalogue.py --desc messages.desc --out-dir <build>/generated/backtest

writes backtest_autogen.h (the structs and their layout checks) and backtest_autogen.cpp
(the text dumps and the dispatcher). Files whose content is unchanged are left alone so the
build does not recompile their users. Standard library only (Python 3.8+).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalogue_model  # noqa: E402
import emit_cpp  # noqa: E402


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def generate_one(doc, emit_source, errors, argv=None):
    """The main of a generator that writes one file: reads --desc, emits its text with
    emit_source(catalogue) and writes it to --out when it changed. errors are the emitter's
    exceptions (besides the catalogue's), reported in one line. Returns the exit status."""
    prog = os.path.basename(sys.argv[0]).rsplit(".", 1)[0]
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--desc", required=True, help="the catalogue description")
    parser.add_argument("--out", required=True, help="the generated source")
    args = parser.parse_args(argv)
    try:
        text = emit_source(catalogue_model.load(args.desc))
    except (catalogue_model.CatalogueError,) + tuple(errors) as e:
        print("%s: %s" % (prog, e), file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    write_if_changed(args.out, text)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--desc", required=True, help="the catalogue description")
    parser.add_argument("--out-dir", required=True, help="directory for the generated files")
    args = parser.parse_args(argv)
    try:
        catalogue = catalogue_model.load(args.desc)
    except catalogue_model.CatalogueError as e:
        print("gen_catalogue: %s" % e, file=sys.stderr)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    write_if_changed(os.path.join(args.out_dir, "backtest_autogen.h"), emit_cpp.emit_header(catalogue))
    write_if_changed(os.path.join(args.out_dir, "backtest_autogen.cpp"), emit_cpp.emit_source(catalogue))
    return 0


if __name__ == "__main__":
    sys.exit(main())
