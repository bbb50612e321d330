"""The Python examples of docs/host-api.md, run as written: a strategy author copies them first,
so they must work with the module as built."""

import datetime as dt
import os
import re

import qnbacktestpy as q

ROOT = os.environ.get("QNBT_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(ROOT, "docs", "host-api.md")


def python_block(heading):
    """The first ```python block after the line `heading` of the page."""
    text = open(PAGE).read()
    start = text.index("\n" + heading + "\n")
    return re.search(r"```python\n(.*?)```", text[start:], re.S).group(1)


class Calls:
    """The context as the example sees it: every call is passed on and its result kept."""

    def __init__(self, ctx):
        self._ctx = ctx
        self.results = []

    def __getattr__(self, name):
        method = getattr(self._ctx, name)

        def call(*args, **kwargs):
            result = method(*args, **kwargs)
            self.results.append((name, result))
            return result

        return call


def test_order_example_sends_both_orders_and_the_cancel(make_config, tmp_path, capfd):
    example = python_block("## Sending an order and a cancel in Python")
    # The page trades IF2101; the test database knows copper (cu2402), traded the same way.
    assert '"IF2101.CFFEX"' in example
    example = example.replace('"IF2101.CFFEX"', '"cu2402.SHFE"')
    calls = []

    class Strategy:
        def OnInit(self, ctx):
            ctx.SubscribeSpecifiedTimer(dt.datetime(2024, 1, 3, 10, 0))

        def OnTimer(self, ctx, timer_id):
            recorded = Calls(ctx)
            exec(example, {"q": q, "ctx": recorded, "instr": ctx.ExchIdToInstr("cu2402.SHFE")})
            calls.extend(recorded.results)

    ctx = q.Context(make_config(), Strategy())
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    assert calls == [("SendOrder", q.QNOMS_SUCC), ("SendOrder", q.QNOMS_SUCC), ("CancelOrder", q.QNOMS_SUCC)]
    # The orders as the engine took them: order 7 without flags (open_close 0), order 8 with
    # OFLAG_SHFE_MANUAL_OPENCLOSE | OFLAG_SHFE_CLOSEPOSITION, a close (open_close 2).
    orders = [line.split(",") for line in (tmp_path / "orders.csv").read_text().splitlines()]
    assert [(o[7], o[12]) for o in orders] == [("7", "0"), ("8", "2")]


def test_timer_example_fires_as_its_comment_says(make_config, capfd):
    example = python_block("## Timers")
    said = re.search(r"# (\d\d:\d\d:\d\d), (\d\d:\d\d:\d\d), \.\.\.(?:, (\d\d:\d\d:\d\d))?", example).groups()
    # The page's day is 2021-01-04; the test database's is 2024-01-03.
    assert "dt.datetime(2021, 1, 4," in example
    example = example.replace("dt.datetime(2021, 1, 4,", "dt.datetime(2024, 1, 3,")
    printed = []
    scope = {"dt": dt, "print": printed.append}
    exec(example, scope)

    class Strategy:
        OnInit = scope["OnInit"]
        OnTimer = scope["OnTimer"]

    ctx = q.Context(make_config(), Strategy())
    ctx.Init()
    ctx.run()
    capfd.readouterr()
    times = [t.strftime("%H:%M:%S") for t in printed]
    assert (times[0], times[1], times[-1] if said[2] else None) == said
    assert len(times) == 120  # one a minute, the start itself not
