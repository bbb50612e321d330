#!/usr/bin/env bash
# The message catalogue description reader (stdlib Python, no build needed).
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 -m unittest -q tests/backtest/catalogue_model_test.py
