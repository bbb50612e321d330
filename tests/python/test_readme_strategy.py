"""The first strategy of README.md, run as written: it is the first code a newcomer copies."""

import os
import re
import sys

ROOT = os.environ.get("QNBT_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_first_strategy_buys_at_ten_and_prints_its_fill(make_config, monkeypatch, capfd):
    text = open(os.path.join(ROOT, "README.md")).read()
    start = text.index("\n## A first strategy\n")
    code = re.search(r"```python\n(.*?)```", text[start:], re.S).group(1)
    # The test database's day of copper quotes, replayed from 09:00: the half-hourly timer meets 10:00.
    monkeypatch.setattr(sys, "argv", ["first.py", make_config()])
    exec(code, {"__name__": "__main__"})
    out = capfd.readouterr().out
    fills = [line for line in out.splitlines() if " BUY " in line]
    assert len(fills) == 1, out
    assert re.match(r"2024-01-03 10:00:00(\.\d+)? BUY 1 @ \d", fills[0]), fills[0]
