#!/usr/bin/env python3
"""Generates the data writer's CSV column tables from messages.desc (run by the build).

    gen_csv.py --desc messages.desc --out <build>/generated/tools/datawriter/csv_fields.cpp

An unchanged file is left alone so the writer is not recompiled. Standard library only.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit_csv  # noqa: E402
from gen_catalogue import generate_one  # noqa: E402

if __name__ == "__main__":
    sys.exit(generate_one(__doc__, emit_csv.emit_source, [emit_csv.EmitError]))
