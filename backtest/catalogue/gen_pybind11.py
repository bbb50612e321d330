#!/usr/bin/env python3
"""Generates the Python module's message classes from messages.desc (run by the build).

    gen_pybind11.py --desc messages.desc --out <build>/generated/backtest/pybind11/qn_messages_python.cpp

An unchanged file is left alone so the modules are not recompiled. Standard library only.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit_pybind11  # noqa: E402
from gen_catalogue import generate_one  # noqa: E402

if __name__ == "__main__":
    sys.exit(generate_one(__doc__, emit_pybind11.emit_source, [emit_pybind11.EmitError]))
